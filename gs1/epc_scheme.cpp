/*
 * Looks up a scheme's layout by comparing its exact, case-sensitive tag URI name.
 */
#include "gs1/epc_scheme.h"

namespace gs1 {

const SchemeLayout* layoutForName(std::string_view name) {
    for (const SchemeLayout& layout : kSchemeLayouts) {
        if (layout.name == name) return &layout;
    }
    return nullptr;
}

}  // namespace gs1
