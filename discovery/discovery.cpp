#include "discovery.h"

#include <iostream>

// Stand-in until discovery is built.
void GetGroupPub(std::int32_t) { std::cout << "Device discovery is not built yet." << std::endl; }
