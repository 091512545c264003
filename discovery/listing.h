// Sorting, de-duplication and printing of the discovery result blocks.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Sorts the blocks byte by byte as unsigned values (a prefix first) and keeps one block
// of every run of equal ones.
void sortDistinctBlocks(std::vector<std::string>& blocks);

// The block as it may safely reach a terminal: every control byte other than tab and line
// feed, and DEL, written as \xhh, except a carriage return right before a line feed.
std::string visibleBlock(const std::string& block);

// The numbered frames with their blocks, then the closing line; every line flushed.
void printListing(const std::vector<std::string>& blocks, std::ostream& out);
