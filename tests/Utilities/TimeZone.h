/*
 * Sets TZ for the object's lifetime, then restores the previous value or unsets TZ if it had none.
 * tzset after each change makes the C library's local-time functions use the new zone at once.
 */
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// Sets TZ for one test and restores it.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    // Empty when TZ was unset, so the destructor unsets it rather than setting a value.
    std::optional<std::string> previous_;
};
