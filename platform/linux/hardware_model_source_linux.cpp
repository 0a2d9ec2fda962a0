// Linux sources of the device model and the graphics adapters: the
// firmware's product name in sysfs (or the device-tree model on boards
// without DMI) and the PCI functions of the display class, named from the
// PCI id database when one is installed.
#include "platform/hardware_model_source.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/linux/hardware_model_linux.h"

namespace VORA::Platform {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives the same empty string as a blank one, so callers need only
// one test: deviceModelFrom falls back, and displayAdaptersFrom skips the folder.
std::string readSmallFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return {};
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // Trimming matters beyond looks: "0x030000" with its newline left on would fail the six-digit
    // class check in displayAdaptersFrom.
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// sysfs writes ids as "0x10de".
std::string hexId(const std::string& text) {
    std::string id = text.compare(0, 2, "0x") == 0 ? text.substr(2) : text;
    // Sysfs and database ids both pass through here, so they compare equal whatever their letter
    // case. The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative
    // values, which is undefined.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

// The address is the sysfs folder name, such as "0000:01:00.0". Both ids are in hexId's form, the
// form of the map keys.
struct PciFunction {
    std::string address;
    std::string vendor;
    std::string device;
};

using IdPair = std::pair<std::string, std::string>;

// Looks up only the wanted ids. The database lists vendors at the start of
// a line and their devices indented by one tab; the class section at the
// end ("C 03 ...") is not read.
void nameFromDatabase(const fs::path& database, const std::vector<PciFunction>& functions,
                      std::map<std::string, std::string>& vendors, std::map<IdPair, std::string>& devices) {
    std::ifstream in(database);
    std::string line;
    std::string vendor;
    bool vendorWanted = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, 2, "C ") == 0) break;
        if (line[0] != '\t') {
            vendor = hexId(line.substr(0, 4));
            // The flag holds for the indented lines that follow, until the next vendor line sets
            // it again.
            vendorWanted = std::any_of(functions.begin(), functions.end(),
                                       [&](const PciFunction& f) { return f.vendor == vendor; });
            if (vendorWanted && line.size() > 6) vendors[vendor] = line.substr(6);
            continue;
        }
        // A device line is a tab, four digits, two spaces and the name, so a name needs at least 8
        // characters. A second tab marks a subsystem entry, whose digits are not a device id.
        if (!vendorWanted || line.size() < 8 || line[1] == '\t') continue;
        const std::string device = hexId(line.substr(1, 4));
        // The key includes the vendor because device ids are unique only within one vendor.
        if (line.size() > 7) devices[{vendor, device}] = line.substr(7);
    }
}

}  // namespace

namespace HardwareModelLinux {

std::string deviceModelFrom(const fs::path& dmiProductName, const fs::path& deviceTreeModel) {
    std::string model = readSmallFile(dmiProductName);
    if (model.empty()) model = readSmallFile(deviceTreeModel);
    return model;
}

std::vector<std::string> displayAdaptersFrom(const fs::path& pciDevices, const std::vector<fs::path>& idDatabases) {
    std::vector<PciFunction> functions;
    std::error_code error;
    // With the error_code overloads a missing or failing folder ends the loop instead of throwing;
    // functions found before the failure are kept.
    for (fs::directory_iterator it(pciDevices, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        const std::string pciClass = hexId(readSmallFile(folder / "class"));
        // "0x030000" becomes "030000" and passes; "0x020000" is skipped.
        if (pciClass.size() != 6 || pciClass.compare(0, 2, "03") != 0) continue;
        functions.push_back({folder.filename().string(), hexId(readSmallFile(folder / "vendor")),
                             hexId(readSmallFile(folder / "device"))});
    }
    // Directory iteration has no specified order, so the sort keeps the result repeatable.
    std::sort(functions.begin(), functions.end(),
              [](const PciFunction& a, const PciFunction& b) { return a.address < b.address; });

    std::map<std::string, std::string> vendors;
    std::map<IdPair, std::string> devices;
    if (!functions.empty()) {
        for (const fs::path& database : idDatabases) {
            if (!fs::exists(database, error)) continue;
            nameFromDatabase(database, functions, vendors, devices);
            // Databases are not merged: an id absent from this one stays unnamed even if a later
            // one lists it.
            break;
        }
    }

    std::vector<std::string> names;
    for (const PciFunction& f : functions) {
        const auto vendor = vendors.find(f.vendor);
        const auto device = devices.find({f.vendor, f.device});
        // Each half falls back separately, so a known vendor's name can precede "Device 2206".
        names.push_back((vendor != vendors.end() ? vendor->second : "Vendor " + f.vendor) + " " +
                        (device != devices.end() ? device->second : "Device " + f.device));
    }
    return names;
}

}  // namespace HardwareModelLinux

namespace HardwareModelSource {

std::string queryDeviceModel() {
    return HardwareModelLinux::deviceModelFrom("/sys/class/dmi/id/product_name",
                                               "/sys/firmware/devicetree/base/model");
}

std::vector<std::string> queryGpuModels() {
    return HardwareModelLinux::displayAdaptersFrom(
        "/sys/bus/pci/devices", {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids", "/usr/share/pci.ids"});
}

}  // namespace HardwareModelSource
}  // namespace VORA::Platform
