#include "core/libcore.h"

// Placeholder until the controller lands: lets the library link while the interface is in use.
#if __has_include("core/servicemanager.h")
#include "core/servicemanager.h"
#else
namespace norvane {
class ServiceManager
{
public:
    virtual ~ServiceManager() = default;
};
} // namespace norvane
#endif

namespace norvane {

LibCore::LibCore(QObject *parent)
    : QObject(parent)
{
}

LibCore::~LibCore() = default;

} // namespace norvane
