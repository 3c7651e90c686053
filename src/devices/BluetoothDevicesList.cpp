/*
 * Asks BlueZ for its managed objects in one blocking D-Bus call, keeps those that carry the device
 * interface and turns their properties into device records, which a second function writes as
 * JSON. A property that is missing or has an unusable type stays empty in the record and becomes
 * null in the JSON, so a page can tell "false" from "not told". A missing bus or a failed call
 * gives an empty list, not an error.
 */
#include "devices/BluetoothDevicesList.h"

#include "devices/BluetoothAddress.h"

#include <boost/json/object.hpp>

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>

#include <QMap>
#include <QString>
#include <QVariant>

namespace kalv::devices {

namespace {

using TInterfaces = QMap<QString, QVariantMap>;
using TManagedObjects = QMap<QDBusObjectPath, TInterfaces>;

const QString kBluezService = QStringLiteral("org.bluez");
const QString kDeviceInterface = QStringLiteral("org.bluez.Device1");

template <class T>
std::optional<T> Member(const QVariantMap& properties, const char* name) {
    // The result is empty for an absent property or one whose type does not convert to T, which
    // keeps it apart from a real 0 or false.
    const auto found = properties.find(QString::fromLatin1(name));
    if (found == properties.end() || !found->canConvert<T>()) return std::nullopt;
    return found->value<T>();
}

std::optional<std::string> TextMember(const QVariantMap& properties, const char* name) {
    const auto value = Member<QString>(properties, name);
    return value ? std::optional<std::string>(value->toStdString()) : std::nullopt;
}

TBtDeviceInfo DeviceInfo(const QVariantMap& properties) {
    TBtDeviceInfo info;
    info.name = TextMember(properties, "Alias");
    // Alias goes first, as it is the name a user may have set; Name is read only when Alias is
    // missing, so an alias that is present but empty still wins.
    if (!info.name) info.name = TextMember(properties, "Name");
    if (const auto address = TextMember(properties, "Address")) {
        const std::uint64_t parsed = BtAddressFromText(*address);
        // A parsed address is rewritten in the canonical form that the Bluetooth session checks
        // against the site lists; text that does not parse is passed on as it came.
        info.address = parsed != 0 ? BtAddressToText(parsed) : *address;
    }
    info.deviceClass = Member<std::uint32_t>(properties, "Class");
    info.connected = Member<bool>(properties, "Connected");
    // These are optionals, so the test below asks whether BlueZ told either property, not whether
    // it is true. Paired false with Trusted missing gives remembered false; both missing leave it
    // empty.
    const auto paired = Member<bool>(properties, "Paired");
    const auto trusted = Member<bool>(properties, "Trusted");
    // BlueZ keeps a device over restarts when it is paired or trusted.
    if (paired || trusted) info.remembered = paired.value_or(false) || trusted.value_or(false);
    info.authenticated = paired;
    return info;
}

template <class T>
boost::json::value Nullable(const std::optional<T>& value) {
    return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

}  // namespace

std::vector<TBtDeviceInfo> ListBluetoothDevices() {
    std::vector<TBtDeviceInfo> devices;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return devices;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        kBluezService, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
        QStringLiteral("GetManagedObjects"));
    // Blocks the calling thread for up to 2000 ms. A timeout comes back as an error message, which
    // the type check below turns into the empty list.
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(kBluezAnswerLimit.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return devices;
    const QVariant first = reply.arguments().constFirst();
    if (!first.canConvert<QDBusArgument>()) return devices;
    TManagedObjects objects;
    // The argument arrives as undecoded D-Bus data; streaming it out builds the nested maps from
    // object path to interface to properties.
    first.value<QDBusArgument>() >> objects;
    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        const auto device = object->find(kDeviceInterface);
        if (device != object->end()) devices.push_back(DeviceInfo(*device));
    }
    return devices;
}

boost::json::array BtDevicesToJson(const std::vector<TBtDeviceInfo>& devices) {
    boost::json::array list;
    for (const auto& device : devices)
        list.push_back(boost::json::object{{"name", Nullable(device.name)},
                                           {"address", Nullable(device.address)},
                                           {"class", Nullable(device.deviceClass)},
                                           {"connected", Nullable(device.connected)},
                                           {"remembered", Nullable(device.remembered)},
                                           {"authenticated", Nullable(device.authenticated)}});
    return list;
}

}  // namespace kalv::devices
