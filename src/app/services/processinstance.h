#pragma once

#include <algorithm>
#include <vector>

// The process-wide instance of a service object. The app creates exactly one, on first use of
// instance(). Tests construct their own instances on the stack: the newest live one is the current
// instance until it is destroyed, so a test never sees state left behind by another.
namespace norvane {

template<typename T>
class ProcessInstance
{
public:
    [[nodiscard]] static T &instance()
    {
        if (stack().empty())
            new T(); // registers itself; lives for the rest of the process
        return *stack().back();
    }

    ProcessInstance(const ProcessInstance &) = delete;
    ProcessInstance &operator=(const ProcessInstance &) = delete;

protected:
    ProcessInstance() { stack().push_back(static_cast<T *>(this)); }
    ~ProcessInstance()
    {
        auto &s = stack();
        s.erase(std::remove(s.begin(), s.end(), static_cast<T *>(this)), s.end());
    }

private:
    static std::vector<T *> &stack()
    {
        static std::vector<T *> s;
        return s;
    }
};

} // namespace norvane
