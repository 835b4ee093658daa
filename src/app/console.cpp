/*
 * Turns a moment into local calendar text and prints the fixed banner to standard output; the
 * English names come from tables, so the locale does not change them.
 */
#include "app/console.h"

#include <cstdio>

std::string time_text(std::time_t moment) {
    static const char *const weekday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const month[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    // Fills the caller's own struct, so concurrent calls share no static buffer.
    localtime_r(&moment, &t);
    char text[64];
    // The day is padded to three places, so day 5 gives "Jan  5" and the columns stay aligned;
    // tm_year counts from 1900, so 126 prints as 2026.
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", weekday[t.tm_wday % 7], month[t.tm_mon % 12],
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 1900 + t.tm_year);
    return text;
}

std::string now_text() { return time_text(std::time(nullptr)); }

void print_banner() {
    std::printf("\n");
    std::printf("@-----------------------------------------------------------@\n");
    std::printf("|      ZARN       |      v3.0     |       19/March/2013     |\n");
    std::printf("-------------------------------------------------------------\n");
    std::printf("|               For documentation & citation                |\n");
    std::printf("|          https://zarn-meta.github.io/zarn/docs/           |\n");
    std::printf("@-----------------------------------------------------------@\n");
    std::printf("\n");
}

