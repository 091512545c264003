// The partition tables of the EPC binary encodings: for each partition value 0 to 6, how
// the bits after it are split between the GS1 company prefix and the field that follows it
// (item reference, serial reference, location reference, ...). Partition 7 is invalid in
// every table.
#pragma once

#include <array>
#include <cstdint>

namespace gs1 {

struct Partition {
    std::uint8_t companyBits;
    std::uint8_t companyDigits;
    std::uint8_t referenceBits;
    // Digits of the reference; for a reference of characters (GIAI-202), its most characters.
    std::uint8_t referenceDigits;
};

constexpr unsigned kPartitionCount = 7;
using PartitionTable = std::array<Partition, kPartitionCount>;

// Every table gives partition p a company prefix of 12 - p digits.
constexpr unsigned partitionForCompanyDigits(unsigned digits) { return 12 - digits; }

// Indicator digit and item reference: 13 digits with the company prefix, in 44 bits.
inline constexpr PartitionTable kSgtinPartitions = {{{40, 12, 4, 1},
                                                     {37, 11, 7, 2},
                                                     {34, 10, 10, 3},
                                                     {30, 9, 14, 4},
                                                     {27, 8, 17, 5},
                                                     {24, 7, 20, 6},
                                                     {20, 6, 24, 7}}};

// Extension digit and serial reference (SSCC) or service reference (GSRN): 17 digits, 58 bits.
inline constexpr PartitionTable kSsccPartitions = {{{40, 12, 18, 5},
                                                    {37, 11, 21, 6},
                                                    {34, 10, 24, 7},
                                                    {30, 9, 28, 8},
                                                    {27, 8, 31, 9},
                                                    {24, 7, 34, 10},
                                                    {20, 6, 38, 11}}};

// Location reference (SGLN), document type (GDTI) or coupon reference (SGCN): 12 digits in
// 41 bits, the reference empty with a 12-digit company prefix.
inline constexpr PartitionTable kSglnPartitions = {{{40, 12, 1, 0},
                                                    {37, 11, 4, 1},
                                                    {34, 10, 7, 2},
                                                    {30, 9, 11, 3},
                                                    {27, 8, 14, 4},
                                                    {24, 7, 17, 5},
                                                    {20, 6, 21, 6}}};

// Asset type: 12 digits in 44 bits.
inline constexpr PartitionTable kGraiPartitions = {{{40, 12, 4, 0},
                                                    {37, 11, 7, 1},
                                                    {34, 10, 10, 2},
                                                    {30, 9, 14, 3},
                                                    {27, 8, 17, 4},
                                                    {24, 7, 20, 5},
                                                    {20, 6, 24, 6}}};

// Individual asset reference as an integer, 82 bits with the company prefix.
inline constexpr PartitionTable kGiai96Partitions = {{{40, 12, 42, 13},
                                                      {37, 11, 45, 14},
                                                      {34, 10, 48, 15},
                                                      {30, 9, 52, 16},
                                                      {27, 8, 55, 17},
                                                      {24, 7, 58, 18},
                                                      {20, 6, 62, 19}}};

// Individual asset reference as 7-bit characters: the GIAI's 30 characters less the company
// prefix, in 188 bits with it.
inline constexpr PartitionTable kGiai202Partitions = {{{40, 12, 148, 18},
                                                       {37, 11, 151, 19},
                                                       {34, 10, 154, 20},
                                                       {30, 9, 158, 21},
                                                       {27, 8, 161, 22},
                                                       {24, 7, 164, 23},
                                                       {20, 6, 168, 24}}};

// Component/part reference as an integer: at most the digits given, 51 bits with the
// company prefix.
inline constexpr PartitionTable kCpi96Partitions = {{{40, 12, 11, 3},
                                                     {37, 11, 14, 4},
                                                     {34, 10, 17, 5},
                                                     {30, 9, 21, 6},
                                                     {27, 8, 24, 7},
                                                     {24, 7, 27, 8},
                                                     {20, 6, 31, 9}}};

}  // namespace gs1
