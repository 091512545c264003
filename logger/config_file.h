// rfid-log's configuration file (TOML) as the command line's own texts: each key is the long
// option of the same name (the broker's without their "mqtt-" in an [mqtt] table), each
// [[reader]] a READER, each [location] entry a --location. What the texts mean is checked
// where the command line's are, so an option added there is a key here with no more work;
// this file knows only TOML's shapes and where each key stood.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ConfigPosition {
    int line = 0;
    int column = 0;
};

// How an option takes its value, as the command line defines it.
enum class OptionKind {
    Unknown,          // no such option
    CommandLineOnly,  // an option of one run (--duration, --count, --view, --discover)
    Flag,             // true or false
    Number,           // an integer or a float
    Text,             // a string
    Repeatable,       // a string or an array of strings
    List,             // a string such as "1,3-5", or an array of integers
};

// One option the file sets: `values` are the texts the command line would carry (none for a
// flag, whose `on` says its value).
struct ConfigSetting {
    std::string option;  // "--flush-ms"
    std::string key;     // as the file names it: "flush-ms", "mqtt.prefix", "location.dock"
    std::vector<std::string> values;
    bool on = false;
    ConfigPosition at;  // the value's
};

struct ConfigReader {
    std::string name;
    std::string address;  // as written: "10.0.0.7" or "10.0.0.7:9600"
    std::optional<std::string> antennas;
    std::optional<bool> tid;
    ConfigPosition at, addressAt, antennasAt;
};

struct ConfigFile {
    std::string path;
    std::vector<ConfigSetting> settings;
    std::vector<ConfigReader> readers;
    // "FILE:LINE:COLUMN: what is wrong", one per fault found.
    std::vector<std::string> errors;

    // "FILE:LINE:COLUMN: " for a position of this file.
    std::string where(const ConfigPosition& at) const;
};

// Reads and takes apart `path`; `kindOf` answers for a long option ("--flush-ms").
// The option groups that sit in a table of their own ([mqtt], [post]): --GROUP is the table's
// `url`, and --GROUP-KEY its `KEY`.
bool isOptionTable(const std::string& name);
// The group of a long option's name without its dashes ("mqtt-qos" is mqtt's), or "".
std::string optionTableOf(const std::string& name);

ConfigFile readConfigFile(const std::string& path,
                          const std::function<OptionKind(const std::string&)>& kindOf);
