// SPDX-License-Identifier: MIT
#include "stress_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "tokendev/tokendev.h"

namespace tokendev::testing {

// An empty value counts as unset. The end check rejects trailing text, so "50x" gives fallback; so
// do 0, negatives and anything from 100000000 up.
int StressSize(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (*end == '\0' && value > 0 && value < 100000000) ? static_cast<int>(value) : fallback;
}

std::uint32_t StressSeed(std::uint32_t fallback) {
    const char* text = std::getenv("TOKENDEV_STRESS_SEED");
    const std::uint32_t seed = text != nullptr && *text != '\0'
                                   ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10))
                                   : fallback;
    // Printed on every call, so the log holds the seed each case used.
    std::printf("[ seed   ] TOKENDEV_STRESS_SEED=%u\n", seed);
    return seed;
}

void Figure(const std::string& name, const std::string& value) {
    std::printf("[ figure ] %s = %s\n", name.c_str(), value.c_str());
    // Flushed at once, so the line is not left in a stdio buffer that a later fork would copy into
    // a child.
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, value);
}

void Figure(const std::string& name, double value) {
    std::ostringstream text;
    // Three significant digits below 10, else six. For example, 1.23456 prints "1.23" and
    // 1234.5678 prints "1234.57".
    text.precision(value < 10 ? 3 : 6);
    text << value;
    Figure(name, text.str());
}

// samples is a copy, so nth_element reorders only the copy. For an even count the upper middle is
// taken without averaging: with 4 samples, index 2, the third smallest.
double Median(std::vector<double> samples) {
    if (samples.empty())
        return 0;
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

void SleepMicroseconds(double microseconds) {
    if (microseconds <= 0)
        return;
    timespec pause{};
    // The time is split into whole seconds and the rest in nanoseconds. For example, 2500000.5 µs
    // gives tv_sec 2 and tv_nsec 500000500.
    pause.tv_sec = static_cast<time_t>(microseconds / 1e6);
    pause.tv_nsec =
        static_cast<long>((microseconds - static_cast<double>(pause.tv_sec) * 1e6) * 1e3);
    // When a signal interrupts nanosleep it writes the time still left into pause, so the loop
    // sleeps only the remainder.
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

PasswordStrings ToStrings(const soft_token::Password& password) {
    char first[9];
    // Eight hex digits plus the terminator; "%02X" makes the digits upper case.
    char second[9];
    std::snprintf(first, sizeof first, "%02X%02X%02X%02X", password[0], password[1], password[2],
                  password[3]);
    std::snprintf(second, sizeof second, "%02X%02X%02X%02X", password[4], password[5], password[6],
                  password[7]);
    return {first, second};
}

soft_token::Password DistinctPassword(std::mt19937& random,
                                      const std::vector<soft_token::Password>& avoid) {
    soft_token::Password password{};
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t k = 0; k < password.size(); ++k) {
        // Redraws byte k until it differs from byte k of every avoided password. With an empty
        // avoid list the first draw is kept.
        do {
            password[k] = static_cast<std::uint8_t>(byte(random));
        } while (std::any_of(avoid.begin(), avoid.end(),
                             [&](const soft_token::Password& p) { return p[k] == password[k]; }));
    }
    return password;
}

std::optional<int> StopPoint(const soft_token::Password& field, const soft_token::Password& old,
                             const soft_token::Password& replacement) {
    // k is tried from 0 to 8 and the smallest match wins: k 0 means the field still equals old, k
    // 8 that it equals replacement. When old and replacement differ at every byte, as
    // DistinctPassword makes them, at most one k can match.
    for (int k = 0; k <= 8; ++k) {
        soft_token::Password expected = old;
        std::copy_n(replacement.begin(), k, expected.begin());
        if (field == expected)
            return k;
    }
    return std::nullopt;
}

StatusCode Initialise(const char* path) {
    std::int32_t version = -1;
    StatusCode status = QueryVersion(&version, path);
    if (status != StatusOk)
        return status;
    // Versions below 9 return StatusWriteRefused before any change to the token.
    if (version < 9)
        return StatusWriteRefused;
    status = ResetDevice(path);
    if (status != StatusOk)
        return status;
    // The write half is given in lower case; the tests then expect the write password to equal
    // kFactoryPassword.
    status = SetWritePassword(kResetHalf, kResetHalf, kFactoryWriteHalf, kFactoryWriteHalf, path);
    if (status != StatusOk)
        return status;
    // The read password is set only after the write password change has finished. The crash test
    // relies on this order: it expects the old read password whenever the write stop point is
    // below 8.
    return SetReadPassword(kFactoryReadHalf, kFactoryReadHalf, kFactoryReadHalf, kFactoryReadHalf,
                           path);
}

}  // namespace tokendev::testing
