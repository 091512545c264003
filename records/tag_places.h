// Where the run's tags are now, for a part that shows it (the web's tag list) without knowing
// the part that decides it (presence).
#pragma once

#include <string_view>

#include "records/tag_read.h"

class TagPlaces {
  public:
    // The location of a present tag; empty when the tag is not present.
    virtual std::string_view placeOf(TagId tag) const = 0;

  protected:
    ~TagPlaces() = default;
};
