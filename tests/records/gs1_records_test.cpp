// --gs1 in the records: each tag's identity decoded once and kept by tag id, the two fields
// it adds to CSV, JSON Lines and the text form (parsed back with real parsers), and the
// --products file. The expected texts come from the independent model of tests/gs1, never
// from the decoder.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gs1/epc_encoder.h"
#include "records/product_list.h"
#include "records/record_format.h"
#include "records/tag_identities.h"
#include "records/tag_table.h"
#include "tests/gs1/epc_model.h"
#include "tests/support/record_parsers.h"
#include "tests/support/test_support.h"

namespace {

using gs1_model::Case;
using nlohmann::json;

// Tags with known GS1 identities are encoded by the model, turned into reads and handed to
// TagIdentities; the CSV and JSON written from them is parsed back and compared with the model's
// texts. The tag id ties the steps together: the tag table numbers a read, TagIdentities files the
// decoded texts under that number, and the writers look them up by it. Where a table is used, a
// read must therefore pass through it before it goes to onRead. Times count from
// 2026-12-22T04:10:00Z, in microseconds.
constexpr std::int64_t kTimeUs = 1797912600LL * 1000000;

// Hands out a reference into the model's list, so it is good only while that list lives. An
// unknown name throws, so a misspelt scheme fails the test at once.
const gs1_model::Scheme& scheme(const std::string& name) {
    for (const auto& s : gs1_model::partitionedSchemes()) {
        if (name == s.name) return s;
    }
    throw std::logic_error("no scheme " + name);
}

// The first digit of the reference leads the GTIN and the other five follow the company prefix:
// 812345 with 0614141 makes 8 0614141 12345, and the check digit 8 completes 80614141123458.
Case sgtin96(const std::string& serial, const std::string& reference = "812345") {
    return gs1_model::makeCase(scheme("sgtin-96"), 5, 3, "0614141", reference, serial);
}

// Binary mode keeps the line ends as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Copied by range, so zero bytes inside an EPC are kept and the length is that of the vector.
std::string bytesText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Reads of EPCs held by the fixture, numbered as a run's tag table numbers them.
struct Reads {
    TagTable table;
    // Holds the bytes that a report's epc is set from. Growing the vector may move short strings,
    // so a read is to be used before the next call of read().
    std::vector<std::string> epcs;

    // The table gives a new EPC the next id and a known one its earlier id. That id has to be in
    // the read before TagIdentities sees it, because the texts are filed under it.
    TagRead read(const std::string& epc, std::uint16_t pc, std::int64_t timeUs) {
        epcs.push_back(epc);
        TagReport report;
        report.antennaMask = 1;
        // High byte first: 0x3100 becomes 0x31, 0x00.
        report.pc[0] = static_cast<std::uint8_t>(pc >> 8);
        report.pc[1] = static_cast<std::uint8_t>(pc);
        report.epc = epcs.back();
        std::copy_n("-60", 3, report.rssi);
        TagRead read = makeTagRead(report, timeUs, 0);
        read.tag = table.add(read).id;
        return read;
    }
};

TEST(TagIdentities, EachSchemeDecodedAtTheFirstReadAndKeptByTagId) {
    const Case cases[] = {
        sgtin96("6789"),
        gs1_model::makeCase(scheme("sgtin-198"), 5, 3, "0614141", "712345", "32a/b"),
        gs1_model::makeCase(scheme("sscc-96"), 5, 0, "0614141", "1234567890", ""),
        gs1_model::makeCase(scheme("sgln-96"), 5, 1, "0614141", "12345", "0"),
        gs1_model::makeCase(scheme("giai-202"), 6, 0, "061414", "A&B<1>", ""),
        gs1_model::makeGidCase(31, 5, 6),
    };
    // Adding to the end of a deque leaves its elements where they are, so views of the earlier
    // EPCs stay valid for the whole test.
    std::deque<std::string> epcs;
    TagIdentities identities;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        epcs.push_back(bytesText(cases[i].bytes));
        // The PC word states the EPC's length, and these cases differ in length, so it is worked
        // out for each. The fixed 0x3000 used elsewhere holds 6 in its top five bits: six 16-bit
        // words, the twelve bytes of a 96-bit EPC.
        identities.add(static_cast<TagId>(i), gs1::pcWordFor(epcs.back().size()), epcs.back());
    }
    ASSERT_EQ(identities.size(), std::size(cases));
    // Looked up in a second pass, when later tags could already have disturbed the earlier texts.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.tagUri);
        const Gs1Texts texts = identities.texts(static_cast<TagId>(i));
        EXPECT_TRUE(texts.decoded());
        EXPECT_EQ(texts.uri, c.pureUri);
        EXPECT_EQ(texts.elementString, c.elementString);
        EXPECT_EQ(texts.gtin, c.gtin);
        // Slashes, ampersands and angle brackets leave a text plain, as neither CSV nor JSON has
        // to quote them; the serial with a comma and a double quote further down is not plain.
        EXPECT_TRUE(texts.plain);
    }
    // Spelt out as literals, so that an error shared by model and decoder would still show.
    EXPECT_EQ(identities.texts(0).uri, "urn:epc:id:sgtin:0614141.812345.6789");
    EXPECT_EQ(identities.texts(0).elementString, "(01)80614141123458(21)6789");
    EXPECT_TRUE(identities.texts(5).elementString.empty());  // GID-96 has none
}

TEST(TagIdentities, LaterReadsOfATagAndEpcsThatAreNoGs1IdentityChangeNothing) {
    Reads reads;
    TagIdentities identities;
    const std::string sgtin = bytesText(sgtin96("1").bytes);
    // The length is given because the second byte is zero; without it the string would end after
    // the first byte.
    const std::string random("\xE2\x00\x00\x17\x22\x11\x01\x44\x18\x90\xAB\xCD", 12);
    // The tag member is the id the table must give, in order of first appearance; the repeated
    // EPCs go back to 1 and 0.
    const struct {
        std::string epc;
        std::uint16_t pc;
        TagId tag;
        bool decoded;
    } steps[] = {
        {random, 0x3000, 0, false},
        {sgtin, 0x3000, 1, true},
        // Its toggle bit set, the same EPC would be none; the first read decided.
        {sgtin, 0x3100, 1, true},
        {random, 0x3000, 0, false},
        // A tag whose PC word says the EPC is not a GS1 one is not decoded.
        {bytesText(sgtin96("2").bytes), 0x3100, 2, false},
    };
    for (const auto& step : steps) {
        const TagRead read = reads.read(step.epc, step.pc, kTimeUs);
        ASSERT_EQ(read.tag, step.tag);
        identities.onRead(read);
        EXPECT_EQ(identities.texts(step.tag).decoded(), step.decoded);
    }
    // Five reads but three tags: an undecoded tag takes a place too, which keeps places and ids in
    // step.
    EXPECT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities.texts(1).uri, "urn:epc:id:sgtin:0614141.812345.1");
    // find() takes an id past the end and answers undecoded; texts() is asked here for ids below
    // size().
    EXPECT_FALSE(identities.find(7).decoded());  // a tag not heard of
    // A tag numbered past the next one leaves those between undecoded.
    identities.add(5, 0x3000, sgtin);
    // Ids 3 and 4 are filled in to reach 5, hence six entries.
    EXPECT_EQ(identities.size(), 6u);
    EXPECT_FALSE(identities.texts(3).decoded());
    EXPECT_TRUE(identities.texts(5).decoded());
}

TEST(TagIdentities, TextsOfManyTagsStayPutAcrossBlocks) {
    // About 70 bytes a tag: 3000 tags fill more than three blocks of texts.
    constexpr std::size_t kTags = 3000;
    std::vector<std::string> epcs;
    TagIdentities identities;
    for (std::size_t i = 0; i < kTags; ++i) {
        // The factor gives each tag its own serial, from one digit (0) to nine (2999 * 104729 =
        // 314082271), so texts of varying length are laid into the blocks.
        epcs.push_back(bytesText(sgtin96(std::to_string(i * 104729)).bytes));
        identities.add(static_cast<TagId>(i), 0x3000, epcs.back());
    }
    // Checked after the last add, when a text that had moved or been overwritten would show. Every
    // seventh tag still samples the whole range.
    for (std::size_t i = 0; i < kTags; i += 7) {
        const Case c = sgtin96(std::to_string(i * 104729));
        ASSERT_EQ(identities.texts(static_cast<TagId>(i)).uri, c.pureUri);
        ASSERT_EQ(identities.texts(static_cast<TagId>(i)).elementString, c.elementString);
    }
    // A tag's two texts take 54 characters plus the serial twice, 72 for nine digits. The lower
    // bound is 3000 * 62 = 186000 bytes; the upper one adds 262144 and 32768, 480912 in all, which
    // leaves room for part-filled blocks.
    EXPECT_GT(identities.memoryBytes(), kTags * 62);
    EXPECT_LT(identities.memoryBytes(), kTags * 62 + 4 * (1u << 16) + (8u << 12));
}

// A read of one tag and its texts, as the read records would write them.
struct Written {
    // The report is set from this member and not from the constructor's argument, so the bytes
    // live as long as the read made from them.
    std::string epc;
    TagIdentities identities;
    TagRead read;

    // There is no tag table here: the read keeps the id makeTagRead gave it, and record() looks up
    // under the same one. It is 0, which the test of awkward serials relies on.
    explicit Written(const std::vector<std::uint8_t>& bytes, std::uint16_t pc = 0x3000)
        : epc(bytesText(bytes)) {
        TagReport report;
        report.antennaMask = 2;
        report.pc[0] = static_cast<std::uint8_t>(pc >> 8);
        report.pc[1] = static_cast<std::uint8_t>(pc);
        report.epc = epc;
        std::copy_n("-61", 3, report.rssi);
        read = makeTagRead(report, kTimeUs, 0);
        identities.onRead(read);
    }
    // The texts are passed even when nothing was decoded: the pointer asks for the two fields, and
    // the texts decide what goes into them.
    std::string record(OutputFormat format) const {
        std::string out;
        const Gs1Texts texts = identities.texts(read.tag);
        appendReadRecord(format, read, "dock-1", out, &texts);
        return out;
    }
};

TEST(Gs1Records, CsvHasTwoMoreFieldsEmptyWhenNotDecoded) {
    std::string text;
    // The flag adds the two column names and has to agree with records written with texts, or
    // header and rows differ in width.
    appendReadCsvHeader(text, true);
    const Case sgtin = sgtin96("6789");
    const Case gid = gs1_model::makeGidCase(31, 5, 6);
    // Commas and quotes in a serial: quoted in CSV, escaped in JSON.
    const Case awkward =
        gs1_model::makeCase(scheme("sgtin-198"), 5, 3, "0614141", "712345", "a,\"b\"");
    text += Written(sgtin.bytes).record(OutputFormat::Csv);
    text += Written(gid.bytes).record(OutputFormat::Csv);
    text += Written(awkward.bytes, gs1::pcWordFor(awkward.bytes.size())).record(OutputFormat::Csv);
    // Twelve bytes with a matching PC word, so it is the EPC itself that is no identity.
    text += Written(std::vector<std::uint8_t>(12, 0xAB)).record(OutputFormat::Csv);
    const CsvRows rows = parseCsv(text);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "reader", "antenna", "pc", "epc", "tid",
                                                 "rssi", "phase", "frequency", "epc_uri", "gs1"}));
    // Stops the test at a short row, as the fields below are read by index.
    for (const auto& row : rows) ASSERT_EQ(row.size(), 11u);
    EXPECT_EQ(rows[1][4], gs1_model::hexOf(sgtin.bytes));
    EXPECT_EQ(rows[1][9], sgtin.pureUri);
    EXPECT_EQ(rows[1][10], sgtin.elementString);
    EXPECT_EQ(rows[2][9], gid.pureUri);
    EXPECT_EQ(rows[2][10], "");
    EXPECT_EQ(rows[3][9], awkward.pureUri);
    EXPECT_EQ(rows[3][10], awkward.elementString);
    // The 7 moves to the front: 7 0614141 12345 gets the check digit 1, so the text begins
    // (01)70614141123451.
    EXPECT_EQ(awkward.elementString,
              "(01)" + gs1_model::withCheckDigit("7061414112345") + "(21)a,\"b\"");
    EXPECT_EQ(rows[4][9], "");
    EXPECT_EQ(rows[4][10], "");
}

TEST(Gs1Records, JsonKeysOnlyWhenThereIsATextForThem) {
    const Case sgtin = sgtin96("6789");
    const Case gid = gs1_model::makeGidCase(31, 5, 6);
    // The third case is the first one's EPC with the toggle bit set in its PC word, and that bit
    // alone takes both keys away.
    const struct {
        const Case* identity;
        std::uint16_t pc;
        bool uri, element;
    } cases[] = {
        {&sgtin, 0x3000, true, true}, {&gid, 0x3000, true, false}, {&sgtin, 0x3100, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity->tagUri + " pc " + std::to_string(c.pc));
        const Written written(c.identity->bytes, c.pc);
        const std::string line = written.record(OutputFormat::Jsonl);
        ASSERT_EQ(line.back(), '\n');
        const json record = json::parse(line);
        EXPECT_EQ(record.at("epc"), gs1_model::hexOf(c.identity->bytes));
        EXPECT_EQ(record.contains("epc_uri"), c.uri);
        EXPECT_EQ(record.contains("gs1"), c.element);
        // value() gives the default for a missing key, so it cannot tell a missing key from an
        // empty text; the contains() checks do.
        EXPECT_EQ(record.value("epc_uri", ""), c.uri ? c.identity->pureUri : "");
        EXPECT_EQ(record.value("gs1", ""), c.element ? c.identity->elementString : "");
        // The keys come last, after everything a record without --gs1 has.
        std::string plain;
        appendReadRecord(OutputFormat::Jsonl, written.read, "dock-1", plain);
        // Leaving off two characters drops the closing brace and the line end, the place where the
        // added keys begin.
        EXPECT_EQ(line.substr(0, plain.size() - 2), plain.substr(0, plain.size() - 2));
    }
}

TEST(Gs1Records, AwkwardSerialsGoThroughCsvAndJsonIntact) {
    // Every character of the AI 82 set that CSV or JSON treats specially, and the escapes.
    const Case c =
        gs1_model::makeCase(scheme("sgtin-198"), 5, 3, "0614141", "712345", "\",%&/<>?'");
    const Written written(c.bytes, gs1::pcWordFor(c.bytes.size()));
    EXPECT_FALSE(written.identities.texts(0).plain);
    const CsvRows rows = parseCsv(written.record(OutputFormat::Csv));
    ASSERT_EQ(rows.size(), 1u);
    // An unquoted comma in either text would make more than eleven fields.
    ASSERT_EQ(rows[0].size(), 11u);
    EXPECT_EQ(rows[0][9], c.pureUri);
    EXPECT_EQ(rows[0][10], c.elementString);
    const json record = json::parse(written.record(OutputFormat::Jsonl));
    EXPECT_EQ(record.at("epc_uri"), c.pureUri);
    EXPECT_EQ(record.at("gs1"), c.elementString);
}

TEST(Gs1Records, TextFormShowsUriAndElementStringBehindTheEpc) {
    const Case c = sgtin96("6789");
    const std::string line = Written(c.bytes).record(OutputFormat::Text);
    const std::string tail = "epc " + gs1_model::hexOf(c.bytes) + "  uri " + c.pureUri + "  gs1 " +
                             c.elementString + "\n";
    // Guards the subtraction below: in unsigned arithmetic a line that is too short would wrap
    // round to a huge offset, and substr would throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    const std::string none =
        Written(std::vector<std::uint8_t>(12, 0xAB)).record(OutputFormat::Text);
    EXPECT_EQ(none.find("uri"), std::string::npos);
}

// Three products of 1, 2 and 3 serials, read at known times, and tags of no product.
struct Stock {
    Reads reads;
    TagIdentities identities;

    Stock() {
        // Not in GTIN order, so the order of the products has to come from sorting and not from
        // first sight.
        const char* references[] = {"812345", "012345", "912345"};
        // Each read comes 1000 microseconds after the one before. A round has 1 + 2 + 3 product
        // tags, an SSCC and an EPC of no identity, eight reads, so the second round starts with
        // the ninth, at kTimeUs + 9000.
        std::int64_t t = kTimeUs;
        // The second round repeats the same EPCs, which doubles the reads of each tag without
        // adding tags.
        for (int round = 0; round < 2; ++round) {
            for (int product = 0; product < 3; ++product) {
                for (int serial = 0; serial <= product; ++serial) {
                    add(bytesText(sgtin96(std::to_string(serial + 1), references[product]).bytes),
                        t += 1000);
                }
            }
            // An SSCC is decoded but has no GTIN, so it belongs among the tags and not among the
            // products.
            add(bytesText(gs1_model::makeCase(scheme("sscc-96"), 5, 0, "0614141", "1234567890", "")
                              .bytes),
                t += 1000);
            add(std::string(12, '\xAB'), t += 1000);
        }
    }
    // The read is numbered and used in one expression, before another EPC can move the one it was
    // made from.
    void add(const std::string& epc, std::int64_t timeUs) {
        identities.onRead(reads.read(epc, 0x3000, timeUs));
    }
};

TEST(Products, OneRowPerGtinSortedWithItsSerialsReadsAndTimes) {
    const Stock stock;
    // The table has the reads and times, the identities have the GTINs; both were fed the same
    // reads, so their tag ids agree.
    const std::vector<ProductCount> products = countProducts(stock.reads.table, stock.identities);
    ASSERT_EQ(products.size(), 3u);
    // GTIN: indicator digit, company prefix, item reference, check digit.
    const std::string gtins[] = {gs1_model::withCheckDigit("0061414112345"),
                                 gs1_model::withCheckDigit("8061414112345"),
                                 gs1_model::withCheckDigit("9061414112345")};
    // Each GTIN has 14 digits, so sorting as text and as numbers gives the same order.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(products[i].gtin, gtins[i]);
    // Sorted: 0..., 8..., 9...: the item references 012345, 812345 and 912345.
    const std::uint64_t tags[] = {2, 1, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(gtins[i]);
        EXPECT_EQ(products[i].tags, tags[i]);
        EXPECT_EQ(products[i].reads, 2 * tags[i]);
    }
    // 812345's one serial: the first read of the run, and the first of the second round.
    EXPECT_EQ(products[1].firstUs, kTimeUs + 1000);
    EXPECT_EQ(products[1].lastUs, kTimeUs + 9000);

    std::string csv;
    // Writes its header row itself, unlike appendReadRecord.
    appendProducts(OutputFormat::Csv, products, csv);
    const CsvRows rows = parseCsv(csv);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"gtin", "tags", "reads", "first_seen", "last_seen"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{gtins[1], "1", "2", "2026-12-22T04:10:00.001000Z",
                                                 "2026-12-22T04:10:00.009000Z"}));
    std::string jsonl;
    appendProducts(OutputFormat::Jsonl, products, jsonl);
    std::istringstream lines(jsonl);
    std::string line;
    std::size_t count = 0;
    for (; std::getline(lines, line); ++count) {
        const json product = json::parse(line);
        // Compared as a string: 00614141123452 could not keep its leading zeros as a JSON number.
        EXPECT_EQ(product.at("gtin"), gtins[count]);
        EXPECT_EQ(product.at("tags"), tags[count]);
        EXPECT_EQ(product.at("reads"), 2 * tags[count]);
        EXPECT_TRUE(product.at("first_seen").is_string());
    }
    EXPECT_EQ(count, 3u);
}

TEST(TagsFile, RowsEndInEachTagsIdentity) {
    const Stock stock;
    std::string text;
    // Passing the identities is what adds the last two columns.
    stock.reads.table.appendCsv({"r"}, text, {}, &stock.identities);
    const CsvRows rows = parseCsv(text);
    ASSERT_EQ(rows.size(), 9u);  // six SGTINs, the SSCC and the EPC of no identity
    ASSERT_EQ(rows[0].size(), 11u);
    EXPECT_EQ(rows[0][9], "epc_uri");
    EXPECT_EQ(rows[0][10], "gs1");
    std::size_t decoded = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 11u);
        // Rows are recognised by their EPC and not by position, so the test does not depend on the
        // order of the table.
        if (rows[i][0] == "ABABABABABABABABABABABAB") {
            EXPECT_EQ(rows[i][9], "");
            EXPECT_EQ(rows[i][10], "");
            continue;
        }
        ++decoded;
        // rfind from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(rows[i][9].rfind("urn:epc:id:", 0), 0u) << rows[i][9];
    }
    EXPECT_EQ(decoded, 7u);
    const Case first = sgtin96("1", "012345");
    // Without this flag the loop would also pass when no row has the EPC.
    bool found = false;
    for (const auto& row : rows) {
        if (row[0] != gs1_model::hexOf(first.bytes)) continue;
        found = true;
        EXPECT_EQ(row[9], first.pureUri);
        EXPECT_EQ(row[10], first.elementString);
    }
    EXPECT_TRUE(found);
}

TEST(Products, TheFileIsWrittenWholeOrNotAtAll) {
    const Stock stock;
    TempDir dir;
    const std::string path = dir.file("stock.csv");
    // The temporary stream closes at the end of the statement, so the old content is in the file
    // before the new list is written.
    std::ofstream(path) << "an older count\n";
    std::string error;
    ASSERT_TRUE(
        writeProductListFile(stock.reads.table, stock.identities, OutputFormat::Csv, path, error))
        << error;
    // The header and three products: the old line is replaced, not added to.
    EXPECT_EQ(parseCsv(contentOf(path)).size(), 4u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    // The directory holds the result alone; a helper file left behind would count as a second.
    EXPECT_EQ(files, 1u);
    // The parent directory does not exist, so the file cannot be created, and the message must
    // name the path and the system's reason.
    const std::string missing = dir.file("no/such/dir/stock.csv");
    EXPECT_FALSE(writeProductListFile(stock.reads.table, stock.identities, OutputFormat::Csv,
                                      missing, error));
    EXPECT_EQ(error, "cannot write " + missing + ": No such file or directory");
}

}  // namespace
