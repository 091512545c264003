/*
 * Parses a TOML file with toml++ and flattens it into settings, readers and error texts, without
 * judging what the values mean. readConfigFile makes the result, lends it to a Reader and passes
 * on the parsed root table; a top-level key then goes to the handler for its shape, and the
 * handlers append to that one shared result. A fault is recorded and the walk goes on with the
 * next key, so one run can report several. The caller has to look at the errors first, since
 * settings and readers may be partly filled beside them.
 */
#include "logger/config_file.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

namespace {

// toml++ counts lines and columns from 1, so a line of 0 can stand for "no position";
// readConfigFile tells an unreadable file from a syntax fault by it.
ConfigPosition positionOf(const toml::source_region& region) {
    return ConfigPosition{static_cast<int>(region.begin.line),
                          static_cast<int>(region.begin.column)};
}

const char* typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        // A parsed value that gets here is a date, a time or both together, so one wording covers
        // them.
        default:
            return "a date or time";
    }
}

// A number as the command line would write it: integers as they are, floats without an
// exponent where one is not needed.
std::string numberText(const toml::node& node) {
    // The caller must have established that the node is a number: what is not an integer is
    // dereferenced as a float without a check.
    if (const auto* integer = node.as_integer()) return std::to_string(integer->get());
    const double value = node.as_floating_point()->get();
    char text[64];
    // Seventeen significant digits bring a double back unchanged when the text is read again; the
    // price is that 0.1 is written as 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A name here is at once a table of the file and the prefix of that group's long options: because
// of "mqtt", [mqtt] is read as a table and a top-level mqtt-qos is refused with a hint.
const char* const kOptionTables[] = {"mqtt", "post"};

// Walks the parsed tree once. It keeps references to the lookup function and the result, so both
// must outlive it.
class Reader {
  public:
    Reader(const std::string& path, const std::function<OptionKind(const std::string&)>& kindOf,
           ConfigFile& file)
        : kindOf_(kindOf), file_(file) {
        // Set before anything is read, because where() puts the path in front of each position;
        // the parse error in readConfigFile relies on it too.
        file_.path = path;
    }

    // The names with a shape of their own are tried first and what is left counts as a plain
    // option. A toml++ table iterates in key order, so settings and errors come out sorted by key,
    // not in the order of the file.
    void read(const toml::table& root) {
        for (auto&& [key, node] : root) {
            const std::string name(key.str());
            if (name == "reader") {
                readers(node, positionOf(key.source()));
            } else if (name == "location") {
                locations(node, positionOf(key.source()));
            } else if (isOptionTable(name)) {
                optionTable(name, node, positionOf(key.source()));
            } else if (const std::string table = optionTableOf(name); !table.empty()) {
                // Each such option once, in its table.
                error(positionOf(key.source()),
                      "unknown key '" + name + "': the " +
                          (table == "mqtt" ? "broker's" : table + " sink's") +
                          " options go into [" + table + "] as '" + name.substr(table.size() + 1) +
                          "'");
            } else {
                option(name, "--" + name, node, positionOf(key.source()));
            }
        }
    }

  private:
    void error(const ConfigPosition& at, const std::string& what) {
        file_.errors.push_back(file_.where(at) + what);
    }

    // Points at the value, not at the key, since the value is what has to change.
    void wrongType(const std::string& key, const toml::node& node, const std::string& wanted) {
        error(positionOf(node.source()), key + ": " + wanted + " is wanted, not " + typeName(node));
    }

    // "1,3-5" as it is, or [1, 3, 4] written out.
    bool listText(const std::string& key, const toml::node& node, std::string& text) {
        // A string is passed on unjudged, even an empty one; its commas and ranges are checked
        // later with the command line's.
        if (const auto* string = node.as_string()) {
            text = string->get();
            return true;
        }
        const auto* array = node.as_array();
        if (array == nullptr) {
            wrongType(key, node, "a string such as \"1,3-5\" or an array of integers");
            return false;
        }
        // [1, 3, 4] becomes "1,3,4". An empty array gives an empty text and still counts as
        // success here; the later check of the list refuses it.
        text.clear();
        for (const toml::node& item : *array) {
            if (!item.is_integer()) {
                wrongType(key, item, "an integer");
                // The text may already hold the items before the bad one, so a caller must not use
                // it after false.
                return false;
            }
            if (!text.empty()) text += ',';
            text += numberText(item);
        }
        return true;
    }

    // Turns one key into a setting. The setting is appended at the very end, so a fault on the way
    // leaves no half-filled one behind.
    void option(const std::string& key, const std::string& longName, const toml::node& node,
                const ConfigPosition& keyAt) {
        const OptionKind kind = kindOf_(longName);
        if (kind == OptionKind::Unknown) return error(keyAt, "unknown key '" + key + "'");
        if (kind == OptionKind::CommandLineOnly) {
            error(keyAt, key + ": " + longName + " is for the command line only");
            return;
        }
        ConfigSetting setting;
        setting.option = longName;
        setting.key = key;
        setting.at = positionOf(node.source());
        switch (kind) {
            case OptionKind::Flag:
                if (!node.is_boolean()) return wrongType(key, node, "true or false");
                // A flag leaves `values` empty, and that is how parseLogOptions recognises it.
                // False is recorded too, though it adds no argument there.
                setting.on = node.as_boolean()->get();
                break;
            case OptionKind::Number:
                if (!node.is_number()) return wrongType(key, node, "a number");
                // TOML has inf and nan as floats, which would pass the number test above but are
                // no usable option value.
                if (const auto* real = node.as_floating_point();
                    real && !std::isfinite(real->get())) {
                    return error(setting.at, key + ": " + numberText(node) + " is not a number");
                }
                setting.values.push_back(numberText(node));
                break;
            case OptionKind::Text:
                if (!node.is_string()) return wrongType(key, node, "a string");
                setting.values.push_back(node.as_string()->get());
                break;
            case OptionKind::Repeatable:
                if (const auto* string = node.as_string()) {
                    setting.values.push_back(string->get());
                } else if (const auto* array = node.as_array()) {
                    for (const toml::node& item : *array) {
                        // One item of another type gives up the whole option, including the
                        // strings already gathered from this array.
                        if (!item.is_string()) return wrongType(key, item, "a string");
                        setting.values.push_back(item.as_string()->get());
                    }
                } else {
                    return wrongType(key, node, "a string or an array of strings");
                }
                break;
            case OptionKind::List: {
                std::string text;
                // listText has already reported the fault.
                if (!listText(key, node, text)) return;
                setting.values.push_back(text);
                break;
            }
            // Both kinds have returned before the switch; they are named so that it covers the
            // whole enumeration.
            case OptionKind::Unknown:
            case OptionKind::CommandLineOnly:
                return;
        }
        file_.settings.push_back(std::move(setting));
    }

    void optionTable(const std::string& group, const toml::node& node, const ConfigPosition& at) {
        const auto* table = node.as_table();
        if (table == nullptr)
            return error(at, group + ": a table ([" + group + "]) is wanted, not " +
                                 std::string(typeName(node)));
        for (auto&& [key, value] : *table) {
            const std::string name(key.str());
            // The URL is --GROUP itself; every other key is --GROUP-KEY.
            const std::string longName = name == "url" ? "--" + group : "--" + group + "-" + name;
            // In [mqtt], `qos` is looked up as --mqtt-qos and `url` as --mqtt, while messages keep
            // the file's spelling, "mqtt.qos".
            option(group + "." + name, longName, value, positionOf(key.source()));
        }
    }

    void locations(const toml::node& node, const ConfigPosition& at) {
        const auto* table = node.as_table();
        if (table == nullptr) {
            return error(
                at, "location: a table ([location]) is wanted, not " + std::string(typeName(node)));
        }
        for (auto&& [key, value] : *table) {
            const std::string name(key.str());
            ConfigSetting setting;
            setting.option = "--location";
            setting.key = "location." + name;
            setting.at = positionOf(value.source());
            std::string members;
            if (const auto* string = value.as_string()) {
                members = string->get();
            } else if (const auto* array = value.as_array(); array && !array->empty()) {
                for (const toml::node& item : *array) {
                    if (!item.is_string()) {
                        wrongType(setting.key, item, "a string such as \"dock-1/2\"");
                        return;
                    }
                    if (!members.empty()) members += ',';
                    members += item.as_string()->get();
                }
            } else {
                wrongType(setting.key, value, "an array of antennas such as [\"dock-1/1\"]");
                continue;
            }
            // The text is what --location takes: dock = ["r1/1", "r1/2"] becomes "dock=r1/1,r1/2".
            // The name and the members are not checked here.
            setting.values.push_back(name + "=" + members);
            file_.settings.push_back(std::move(setting));
        }
    }

    void readers(const toml::node& node, const ConfigPosition& at) {
        const auto* array = node.as_array();
        // This test is what allows the unchecked as_table() on the items below.
        if (array == nullptr || !array->is_array_of_tables()) {
            return error(
                at, "reader: tables ([[reader]]) are wanted, not " + std::string(typeName(node)));
        }
        for (const toml::node& item : *array) {
            const toml::table& table = *item.as_table();
            ConfigReader reader;
            reader.at = positionOf(table.source());
            // `good` holds back a reader with a fault while the loop still goes through its other
            // keys, so that their faults are reported as well.
            bool good = true, named = false, addressed = false;
            for (auto&& [key, value] : table) {
                const std::string name(key.str());
                const std::string label = "reader." + name;
                if (name == "name" || name == "address") {
                    if (!value.is_string()) {
                        wrongType(label, value, "a string");
                        good = false;
                        continue;
                    }
                    (name == "name" ? reader.name : reader.address) = value.as_string()->get();
                    (name == "name" ? named : addressed) = true;
                    // Kept apart from the table's position so that a fault in the address can
                    // point at the address itself.
                    if (name == "address") reader.addressAt = positionOf(value.source());
                } else if (name == "antennas") {
                    std::string text;
                    if (!listText(label, value, text)) {
                        good = false;
                        continue;
                    }
                    // Stays unset when the key is absent, so that "not given" and "given" remain
                    // different for parseLogOptions.
                    reader.antennas = text;
                    reader.antennasAt = positionOf(value.source());
                } else if (name == "tid") {
                    if (!value.is_boolean()) {
                        wrongType(label, value, "true or false");
                        good = false;
                        continue;
                    }
                    reader.tid = value.as_boolean()->get();
                } else {
                    error(positionOf(key.source()),
                          "unknown key '" + label + "' (name, address, antennas, tid)");
                    good = false;
                }
            }
            if (!named || !addressed) {
                error(reader.at, std::string("reader: a [[reader]] needs ") +
                                     (named ? "an address" : "a name"));
                good = false;
            }
            // Readers keep the file's order, and parseLogOptions depends on it when it matches
            // them by index.
            if (good) file_.readers.push_back(std::move(reader));
        }
    }

    const std::function<OptionKind(const std::string&)>& kindOf_;
    ConfigFile& file_;
};

}  // namespace

std::string ConfigFile::where(const ConfigPosition& at) const {
    return path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

ConfigFile readConfigFile(const std::string& path,
                          const std::function<OptionKind(const std::string&)>& kindOf) {
    ConfigFile file;
    Reader reader(path, kindOf, file);
    toml::table root;
    try {
        // parse_file throws for a file it cannot open as well as for bad syntax; the handler tells
        // the two apart.
        root = toml::parse_file(path);
    } catch (const toml::parse_error& failure) {
        const ConfigPosition at = positionOf(failure.source());
        if (at.line == 0) {
            // No position: the file could not be read at all.
            file.errors.push_back(path + ": " + std::string(failure.description()));
        } else {
            file.errors.push_back(file.where(at) + std::string(failure.description()));
        }
        return file;
    }
    reader.read(root);
    return file;
}

bool isOptionTable(const std::string& name) {
    for (const char* table : kOptionTables) {
        if (name == table) return true;
    }
    return false;
}

// "mqtt-qos" gives "mqtt", but "mqtt" alone gives "" because the dash is part of the test; callers
// ask isOptionTable first for that case.
std::string optionTableOf(const std::string& name) {
    for (const std::string table : kOptionTables) {
        // rfind with position 0 can match at the start only, which makes it a prefix test.
        if (name.rfind(table + "-", 0) == 0) return table;
    }
    return {};
}
