// Checks on what the vortanex command printed, for the tests that run it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\n---\n" << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << "unexpected: " << (part) << "\n---\n" << (text)

// Each part must appear after the one before.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        const size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << p << "\n---\n" << text;
        at = found + p.size();
    }
}
