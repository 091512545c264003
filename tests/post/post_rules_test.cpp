// The small pure pieces of the post: request header lines, Retry-After and the excerpt of an
// answer that a line may show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "post/header_line.h"
#include "post/post_answer.h"

namespace {

using namespace std::chrono_literals;

TEST(HeaderLine, TakesNameAndValueAndRefusesWhatWouldBreakTheRequest) {
    struct Case {
        std::string text;
        bool ok;
        std::string name, value;
    };
    // The name ends at the first colon, so "X-Colon: a:b" keeps "a:b" as its value. Blanks and
    // tabs around a value are trimmed but a tab inside it stays, and an empty value is allowed.
    // The NUL is appended as a string of its own because a literal converted to std::string would
    // end before it.
    const std::vector<Case> cases = {
        {"X-Site: dock 4", true, "X-Site", "dock 4"},
        {"X-Site:dock", true, "X-Site", "dock"},
        {"X-Empty:", true, "X-Empty", ""},
        {"X-Tab: \ta\tb \t", true, "X-Tab", "a\tb"},
        {"X-Colon: a:b", true, "X-Colon", "a:b"},
        {"no colon", false, "", ""},
        {": value", false, "", ""},
        {"Bad Name: v", false, "", ""},
        {"Bad(Name): v", false, "", ""},
        {"X-Split: a\r\nX-Other: b", false, "", ""},
        {"X-Nul: a" + std::string(1, '\0'), false, "", ""},
        {"X-Del: a\x7f", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The sentinel shows that a refused line leaves the caller's name as it was.
        HeaderLine header{"sentinel", "sentinel"};
        std::string why;
        EXPECT_EQ(parseHeaderLine(c.text, header, why), c.ok);
        if (c.ok) {
            EXPECT_EQ(header.name, c.name);
            EXPECT_EQ(header.value, c.value);
        } else {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(header.name, "sentinel");
        }
    }
}

TEST(HeaderLine, KnowsTheReservedAndTheSecretNamesInAnyCase) {
    for (const char* name : {"Content-Type", "content-length", "CONTENT-ENCODING", "x-batch-id",
                             "Transfer-Encoding", "Expect"}) {
        EXPECT_TRUE(isReservedHeader(name)) << name;
    }
    for (const char* name : {"Authorization", "authorization", "Proxy-Authorization", "Cookie"}) {
        EXPECT_TRUE(isSecretHeader(name)) << name;
    }
    // "X-Api-Key-Id" sounds like a credential, yet it must pass both checks.
    for (const char* name : {"X-Api-Key-Id", "Accept", "X-Site"}) {
        EXPECT_FALSE(isReservedHeader(name)) << name;
        EXPECT_FALSE(isSecretHeader(name)) << name;
    }
}

TEST(HeaderFile, OneHeaderALineAndAFaultNamesItsLineNeverItsText) {
    std::vector<HeaderLine> headers;
    std::string why;
    // Comment lines, empty lines and lines of blanks only yield no header, and the carriage return
    // of a CRLF ending does not become part of the value.
    ASSERT_TRUE(parseHeaderFile(
        "# the receiver's token\nAuthorization: Bearer s3cret\r\n\n  \nX-Tenant: 7\n", headers,
        why));
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].name, "Authorization");
    EXPECT_EQ(headers[0].value, "Bearer s3cret");
    EXPECT_EQ(headers[1].name, "X-Tenant");
    EXPECT_EQ(headers[1].value, "7");

    // Each text has a good first line and a fault in the second: no colon, a control character in
    // the value, a reserved name.
    for (const std::string& text :
         {std::string("X-A: 1\nAuthorization Bearer s3cret\n"),
          std::string("X-A: 1\nX-B: s3cret\x01\n"), std::string("X-A: 1\nX-Batch-Id: s3cret\n")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseHeaderFile(text, headers, why));
        EXPECT_EQ(why.rfind("line 2 ", 0), 0u) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }
}

TEST(RetryAfter, SecondsOrADateAndNothingElse) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const std::int64_t date = 784111777;
    struct Case {
        std::string value;
        std::optional<std::chrono::milliseconds> wait;
    };
    const std::vector<Case> cases = {
        {"2", 2s},
        {" 120 ", 120s},
        {"0", 0s},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 5s},
        {"Sun, 06 Nov 1994 08:49:30 GMT", 0s},  // past: no wait
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The clock stands 5 s before the date, at 08:49:32: a date of 08:49:37 gives 5 s, while
        // 08:49:30 is 2 s gone and gives 0 rather than a negative wait.
        EXPECT_EQ(parseRetryAfter(c.value, date - 5), c.wait);
    }
    // Twenty nines do not fit in 64 bits; the result must still be a very long wait, at least 30
    // years, not a wrapped number or no value.
    EXPECT_GE(parseRetryAfter("99999999999999999999", 0).value(), 24h * 365 * 30);
}

TEST(AnswerExcerpt, AtMostTheFirstBytesOnOneLine) {
    // Each control character turns into one space, so CR LF leaves two, and an answer can neither
    // start a new line in the log nor send the terminal an escape sequence.
    EXPECT_EQ(answerExcerpt("bad\r\nX-Forged: yes\tend\x1b[2J"), "bad  X-Forged: yes end [2J");
    const std::string long_(300, 'a');
    // Of 301 bytes the first 200 remain, with no mark of the cut.
    EXPECT_EQ(answerExcerpt(long_ + "b"), std::string(200, 'a'));
    EXPECT_EQ(answerExcerpt(""), "");
}

}  // namespace
