#pragma once

#include <algorithm>
#include <vector>

// The process-wide instance of a service object. The app creates exactly one, on first use of
// instance(). Tests construct their own instances on the stack: the newest live one is the current
// instance until it is destroyed, so a test never sees state left behind by another.
namespace norvane {

template <typename T> class ProcessInstance
{
public:
    [[nodiscard]] static T &instance()
    {
        if (stack().empty())
            new T(); // registers itself; lives for the rest of the process
        // Only constructed objects are handed out, so the cast to T is sound here.
        return *static_cast<T *>(stack().back());
    }

    ProcessInstance(const ProcessInstance &) = delete;
    ProcessInstance &operator=(const ProcessInstance &) = delete;

protected:
    // The base pointer is kept: while the base is being constructed or destroyed, `this` is not
    // yet (or no longer) a T, and casting it to one is undefined (the sanitizers say so).
    ProcessInstance() { stack().push_back(this); }
    ~ProcessInstance()
    {
        auto &s = stack();
        s.erase(std::remove(s.begin(), s.end(), this), s.end());
    }

private:
    static std::vector<ProcessInstance *> &stack()
    {
        // Never destroyed: the process-wide instance it holds lives until the process ends, and
        // must still be reachable from here when the leak checker looks at exit.
        static auto *s = new std::vector<ProcessInstance *>();
        return *s;
    }
};

} // namespace norvane
