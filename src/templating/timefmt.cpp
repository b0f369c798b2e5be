/*
 * Builds the text in one left-to-right scan of the layout: a known pattern is replaced by its part
 * of the time and skipped, and a character that starts none is copied as it stands. Calendar
 * fields, weekday and day of the year are worked out once before the scan, in local time by the
 * time's own offset. The first pattern that matches wins, so the order of the tests is part of the
 * rules: longer patterns stand before the shorter ones they begin with.
 */
#include "templating/timefmt.hpp"

#include <cstdint>

#include "common/format.hpp"

namespace tavro::tmpl {
namespace {

const char* kMonths[] = {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"};
// Sunday is 0, as the weekday formula in formatTime counts.
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool hasPrefix(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

// Rounds down where plain division rounds towards zero, so a moment before 1970 falls on the right
// day: floorDiv(-1, 86400) is 0 - 1 = -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string formatTime(const Time& t, std::string_view layout) {
    int64_t local = t.sec + t.offset;
    Civil c = toCivil(local);
    int64_t days = floorDiv(local, 86400);
    // Day 0 (1 January 1970) was a Thursday, index 4. Adding 7 keeps the sum positive for earlier
    // days: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
    int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
    int yday = static_cast<int>(days - floorDiv(fromCivil(c.year, 1, 1, 0, 0, 0), 86400)) + 1;
    std::string out;
    size_t i = 0;
    // The sign is taken before the offset is made positive, so the divisions see no negative
    // number: -19800 with a colon gives "-", 19800 / 3600 = 05 and 330 % 60 = 30, thus -05:30.
    auto zone = [&](bool iso, bool colon, bool shortForm, bool seconds) {
        int off = t.offset;
        if (iso && off == 0) {
            out += "Z";
            return;
        }
        out.push_back(off < 0 ? '-' : '+');
        if (off < 0) off = -off;
        out += strprintf("%02d", off / 3600);
        if (!shortForm) {
            if (colon) out.push_back(':');
            out += strprintf("%02d", (off / 60) % 60);
        }
        if (seconds) {
            if (colon) out.push_back(':');
            out += strprintf("%02d", off % 60);
        }
    };
    while (i < layout.size()) {
        char ch = layout[i];
        std::string_view rest = layout.substr(i);
        if (hasPrefix(layout, i, "January")) { out += kMonths[c.month - 1]; i += 7; continue; }
        // The next letter decides whether this is a month: in "Janet" nothing is replaced, and the
        // J is copied as text.
        if (hasPrefix(layout, i, "Jan") && !startsWithLower(layout.substr(i + 3))) { out += std::string(kMonths[c.month - 1]).substr(0, 3); i += 3; continue; }
        if (hasPrefix(layout, i, "Monday")) { out += kDays[weekday]; i += 6; continue; }
        if (hasPrefix(layout, i, "Mon") && !startsWithLower(layout.substr(i + 3))) { out += std::string(kDays[weekday]).substr(0, 3); i += 3; continue; }
        // The zone is known only by its offset, so a zone other than UTC appears as a number such
        // as +0200.
        if (hasPrefix(layout, i, "MST")) {
            if (t.offset == 0) out += "UTC";
            else zone(false, false, false, false);
            i += 3;
            continue;
        }
        // Must come before the single digits, or "02" would print a 0 and then the unpadded day.
        // "002" passes by, as its second character is 0.
        if (ch == '0' && rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
            switch (rest[1]) {
                case '1': out += strprintf("%02d", c.month); break;
                case '2': out += strprintf("%02d", c.day); break;
                // Hours 0 and 12 both show as 12, and 13 as 01.
                case '3': out += strprintf("%02d", c.hour % 12 == 0 ? 12 : c.hour % 12); break;
                case '4': out += strprintf("%02d", c.minute); break;
                case '5': out += strprintf("%02d", c.second); break;
                case '6': out += strprintf("%02d", static_cast<int>(((c.year % 100) + 100) % 100)); break;
            }
            i += 2;
            continue;
        }
        if (hasPrefix(layout, i, "002")) { out += strprintf("%03d", yday); i += 3; continue; }
        if (hasPrefix(layout, i, "15")) { out += strprintf("%02d", c.hour); i += 2; continue; }
        if (ch == '1') { out += std::to_string(c.month); i += 1; continue; }
        if (hasPrefix(layout, i, "2006")) { out += strprintf("%04d", c.year); i += 4; continue; }
        if (ch == '2') { out += std::to_string(c.day); i += 1; continue; }
        // Tested before "_2", which would take the day here and leave "006" to become a 0 and a
        // two-digit year.
        if (hasPrefix(layout, i, "_2006")) { out += "_" + strprintf("%04d", c.year); i += 5; continue; }
        if (hasPrefix(layout, i, "__2")) { out += strprintf("%3d", yday); i += 3; continue; }
        if (hasPrefix(layout, i, "_2")) { out += strprintf("%2d", c.day); i += 2; continue; }
        if (ch == '3') { out += std::to_string(c.hour % 12 == 0 ? 12 : c.hour % 12); i += 1; continue; }
        if (ch == '4') { out += std::to_string(c.minute); i += 1; continue; }
        if (ch == '5') { out += std::to_string(c.second); i += 1; continue; }
        if (hasPrefix(layout, i, "PM")) { out += c.hour >= 12 ? "PM" : "AM"; i += 2; continue; }
        if (hasPrefix(layout, i, "pm")) { out += c.hour >= 12 ? "pm" : "am"; i += 2; continue; }
        if (hasPrefix(layout, i, "-070000")) { zone(false, false, false, true); i += 7; continue; }
        if (hasPrefix(layout, i, "-07:00:00")) { zone(false, true, false, true); i += 9; continue; }
        if (hasPrefix(layout, i, "-0700")) { zone(false, false, false, false); i += 5; continue; }
        if (hasPrefix(layout, i, "-07:00")) { zone(false, true, false, false); i += 6; continue; }
        if (hasPrefix(layout, i, "-07")) { zone(false, false, true, false); i += 3; continue; }
        if (hasPrefix(layout, i, "Z070000")) { zone(true, false, false, true); i += 7; continue; }
        if (hasPrefix(layout, i, "Z07:00:00")) { zone(true, true, false, true); i += 9; continue; }
        if (hasPrefix(layout, i, "Z0700")) { zone(true, false, false, false); i += 5; continue; }
        if (hasPrefix(layout, i, "Z07:00")) { zone(true, true, false, false); i += 6; continue; }
        if (hasPrefix(layout, i, "Z07")) { zone(true, false, true, false); i += 3; continue; }
        // With 120000000 ns, ".000" gives ".120" and ".999" gives ".12". In ".05" a digit follows
        // the run, so the dot is copied and "05" becomes the seconds.
        if ((ch == '.' || ch == ',') && rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
            char d = rest[1];
            size_t j = 1;
            while (j < rest.size() && rest[j] == d) ++j;
            // A run of 0s or 9s after the separator, not followed by a digit.
            if (!(j < rest.size() && rest[j] >= '0' && rest[j] <= '9')) {
                int n = static_cast<int>(j - 1);
                // Nanoseconds have nine digits; a longer run prints nine but is still skipped
                // whole.
                if (n > 9) n = 9;
                std::string frac = strprintf("%09d", t.nsec).substr(0, n);
                if (d == '9') {
                    while (!frac.empty() && frac.back() == '0') frac.pop_back();
                    // When only zeros were there, the separator goes too, so a whole second shows
                    // no fraction.
                    if (!frac.empty()) out += std::string(1, ch) + frac;
                } else {
                    out += std::string(1, ch) + frac;
                }
                i += j;
                continue;
            }
        }
        out.push_back(ch);
        ++i;
    }
    return out;
}

}  // namespace tavro::tmpl
