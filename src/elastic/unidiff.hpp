// Unified diffs of two texts, line by line. Lines are matched the way the
// "gestalt pattern matching" of Ratcliff and Obershelp does it: the longest
// run of equal lines first, then the same on each side of it. In the second
// text of 200 lines or more, a line that occurs more often than one time in a
// hundred never starts a match (it may still extend one), so that frequent
// lines such as "}," neither slow the matching down nor pair up lines far
// apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::elastic {

// The lines of `text`, each with its line end; a last line without one gets
// "\n". An empty text has no lines.
std::vector<std::string> splitLines(std::string_view text);

// The unified diff that turns `a` into `b`, with `context` lines of context
// around each change, the header lines "--- fromFile" and "+++ toFile" (no
// dates) and "\n" after each control line. Lines are written as given, so
// they carry their own line ends. Equal inputs give an empty text.
std::string unifiedDiff(const std::vector<std::string>& a, const std::vector<std::string>& b, std::string_view fromFile,
                        std::string_view toFile, int context);

}  // namespace tavro::elastic
