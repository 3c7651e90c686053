// The pictures built into the executable, by their resource names.
#pragma once

#include <QIcon>
#include <QPixmap>

#include <string_view>

namespace kalv::shell {

inline constexpr std::string_view kResKalvIcon = "KALV_ICO";
inline constexpr std::string_view kResTrayOnline = "TRAYICON_ONLINE";
inline constexpr std::string_view kResTrayDownload = "TRAYICON_DOWNLOAD";
inline constexpr std::string_view kResTrayOffline = "TRAYICON_OFFLINE";
inline constexpr std::string_view kResAboutBack = "ABOUT_BACK";

QPixmap ResourcePicture(std::string_view name);
QIcon ResourceIcon(std::string_view name);

}  // namespace kalv::shell
