#include "shell/AppResources.h"

#include <QString>

#include <mutex>

// Resources compiled into a static library must be registered by hand.
static void RegisterKalvResources() { Q_INIT_RESOURCE(kalv); }

namespace kalv::shell {

namespace {

QString ResourcePath(std::string_view name) {
    static std::once_flag registered;
    std::call_once(registered, RegisterKalvResources);
    return QStringLiteral(":/kalv/") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

QPixmap ResourcePicture(std::string_view name) { return QPixmap(ResourcePath(name)); }

QIcon ResourceIcon(std::string_view name) { return QIcon(ResourcePath(name)); }

}  // namespace kalv::shell
