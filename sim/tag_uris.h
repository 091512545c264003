// Tags with real identities (--epc-uri, scenario files): tag URIs such as
// urn:epc:tag:sgtin-96:3.0614141.812345.6789 turned into the EPC bytes the simulated tags
// carry, with gs1/. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The EPC bytes of one tag URI, whole 16-bit words. Empty when good, otherwise why not, in
// words fit for a usage line: not a tag URI gs1/ encodes, or bytes a report cannot carry (the
// pair 0D 0A would cut the frame).
std::string epcOfTagUri(const std::string& uri, std::string& epc);

// Appends the EPCs of `uri` to `epcs`: one, or with a serial range in place of the last
// field ("urn:epc:tag:sgtin-96:3.0614141.812345.[1-500]") one per number of the range, in
// order, each written as the first bound is (with its leading zeros, padded to its width, when
// it has any). Empty when good, otherwise why not, naming the first URI of the range that is
// bad; nothing is appended then. `most` bounds how many EPCs `epcs` may hold in the end.
std::string expandTagUri(const std::string& uri, std::size_t most, std::vector<std::string>& epcs);
