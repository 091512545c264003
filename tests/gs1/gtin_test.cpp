/*
 * Checks the GS1 check digit calculation and the widening of GTIN texts to 14 digits against
 * tables of accepted and refused input. The two meet in the last digit: a GTIN is refused when
 * that digit differs from the one worked out from the others. A refusal is -1 from the first
 * function, and false with an error text from the second.
 */
#include "gs1/gtin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs1/check_digit.h"

namespace {

// Weights 3 and 1 alternate from the right, and the check digit lifts the sum to a multiple of 10:
// 9638507 gives 21+0+15+8+9+6+27 = 86, so 4.
TEST(Gs1CheckDigit, PublishedKeys) {
    struct Case {
        std::string digits;
        int check;
    };
    // Keys printed with their check digits in GS1's examples and on common products.
    const std::vector<Case> cases = {
        {"8061414112345", 8},      // GTIN-14 80614141123458
        {"10614141234567890", 8},  // SSCC 106141412345678908
        {"061414112345", 2},       // GLN 0614141123452
        {"06141411234567890", 2},  // GSRN 061414112345678902
        {"400638133393", 1},       // GTIN-13 4006381333931
        {"03600029145", 2},        // GTIN-12 036000291452
        {"9638507", 4},            // GTIN-8 96385074
        {"0000000000000", 0},     {"1", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(gs1::checkDigit(c.digits), c.check);
        // Leading zeros do not change it: the weights count from the right.
        EXPECT_EQ(gs1::checkDigit("00" + c.digits), c.check);
    }
}

TEST(Gs1CheckDigit, RefusesWhatIsNotDigits) {
    for (const std::string digits : {"", "12a4", " 123", "12-3", "\xD9\xA1\xD9\xA2"}) {
        SCOPED_TRACE(digits);
        EXPECT_EQ(gs1::checkDigit(digits), -1);
    }
}

TEST(Gs1NormalizeGtin, PadsEveryLengthToFourteenDigits) {
    struct Case {
        std::string text, gtin14;
    };
    const std::vector<Case> cases = {
        {"96385074", "00000096385074"},
        {"036000291452", "00036000291452"},
        {"4006381333931", "04006381333931"},
        {"80614141123458", "80614141123458"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string gtin14 = "sentinel", error;
        EXPECT_TRUE(gs1::normalizeGtin(c.text, gtin14, error)) << error;
        EXPECT_EQ(gtin14, c.gtin14);
    }
}

TEST(Gs1NormalizeGtin, RefusesWithAReason) {
    struct Case {
        std::string text, reasonPart;
    };
    // The rows with a stray character are 13 characters long, an accepted length, so the length
    // rule cannot be what refuses them.
    const std::vector<Case> cases = {
        {"4006381333932", "check digit"},   // the last digit off by one
        {"80614141123450", "check digit"},  // GTIN-14 with a wrong check digit
        {"96385075", "check digit"},
        {"", "8, 12, 13 or 14"},
        {"9638507", "8, 12, 13 or 14"},
        {"03600029145", "8, 12, 13 or 14"},
        {"806141411234580", "8, 12, 13 or 14"},
        {"4006381333 31", "digits"},
        {"40063813339a1", "digits"},
        {"+400638133393", "digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string gtin14 = "sentinel", error;
        EXPECT_FALSE(gs1::normalizeGtin(c.text, gtin14, error));
        // A refusal leaves the output as it was; only the error text is written.
        EXPECT_EQ(gtin14, "sentinel");
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << error;
    }
}

}  // namespace
