#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/status_text.h"

namespace tavin {
namespace {

struct Documented {
    unsigned value = 0;
    std::string meaning;
};

std::string collapseSpaces(const std::string& text) {
    std::istringstream words(text);
    std::string collapsed;
    std::string word;
    while (words >> word) collapsed += (collapsed.empty() ? "" : " ") + word;
    return collapsed;
}

// Each status of the public header with the comment just above it.
std::map<std::string, Documented> documentedStatuses() {
    std::ifstream file(std::string(TAVIN_TEST_SOURCE_DIR) + "/include/tavin/tavin.h");
    const std::string header{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Only the short entry is matched by the expression, and its comment is
    // found by searching back: libstdc++ matches a repetition by recursion,
    // so an expression spanning the header's long comments would overflow a
    // Windows thread's stack.
    const std::regex entry(R"((TAVIN_STATUS_\w+)\s*=\s*(\d+))");
    std::map<std::string, Documented> statuses;
    for (std::sregex_iterator it(header.begin(), header.end(), entry), end; it != end; ++it) {
        const std::size_t position = static_cast<std::size_t>(it->position(0));
        const std::size_t close = header.rfind("*/", position);
        const std::size_t open = close == std::string::npos ? close : header.rfind("/*", close);
        if (open == std::string::npos ||
            header.find_first_not_of(" \t\r\n", close + 2) != position) {
            continue;  // not an entry with its comment just above
        }
        statuses[(*it)[1]] = Documented{static_cast<unsigned>(std::stoul((*it)[2])),
                                        collapseSpaces(header.substr(open + 2, close - open - 2))};
    }
    return statuses;
}

// The header documents each status with the very text the tool reports, and
// neither has a status the other lacks.
TEST(StatusText, TheHeaderDocumentsEachStatusWithItsText) {
    const std::map<std::string, Documented> documented = documentedStatuses();
    ASSERT_FALSE(documented.empty()) << "no status found in tavin.h";
    for (const StatusText& text : kStatusTexts) {
        SCOPED_TRACE(text.name);
        const auto found = documented.find(text.name);
        ASSERT_NE(found, documented.end()) << "not in tavin.h";
        EXPECT_EQ(found->second.value, text.status);
        EXPECT_EQ(found->second.meaning, text.meaning);
        EXPECT_STREQ(statusMeaning(text.status), text.meaning);
    }
    EXPECT_EQ(documented.size(), std::size(kStatusTexts)) << "tavin.h has a status without a row in status_text.h";
}

TEST(StatusText, NoMeaningForANumberTheLibraryNeverReturns) {
    EXPECT_EQ(statusMeaning(6), nullptr);
    EXPECT_EQ(statusMeaning(0xFFFF), nullptr);
}

}  // namespace
}  // namespace tavin
