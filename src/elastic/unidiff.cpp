#include "elastic/unidiff.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tavro::elastic {

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            lines.emplace_back(std::string(text) + "\n");
            break;
        }
        lines.emplace_back(text.substr(0, nl + 1));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

namespace {

struct Match {
    int a, b, size;
};

struct OpCode {
    char tag;  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
    int i1, i2, j1, j2;
};

class Matcher {
public:
    Matcher(const std::vector<std::string>& a, const std::vector<std::string>& b) {
        // Lines as small integers, so that comparing two is one compare.
        std::unordered_map<std::string_view, int> ids;
        auto idOf = [&](const std::string& s) {
            auto [it, added] = ids.try_emplace(s, static_cast<int>(ids.size()));
            return it->second;
        };
        for (const auto& s : a) a_.push_back(idOf(s));
        for (const auto& s : b) b_.push_back(idOf(s));
        where_.resize(ids.size());
        for (int j = 0; j < static_cast<int>(b_.size()); ++j) where_[b_[j]].push_back(j);
        // Popular lines of a long second text start no match.
        int n = static_cast<int>(b_.size());
        if (n >= 200) {
            size_t most = static_cast<size_t>(n / 100 + 1);
            for (auto& w : where_) {
                if (w.size() > most) w.clear();
            }
        }
        prev_.assign(b_.size() + 1, 0);
        cur_.assign(b_.size() + 1, 0);
    }

    std::vector<OpCode> opCodes() {
        std::vector<OpCode> codes;
        int i = 0, j = 0;
        for (const Match& m : matchingBlocks()) {
            char tag = 0;
            if (i < m.a && j < m.b) tag = 'r';
            else if (i < m.a) tag = 'd';
            else if (j < m.b) tag = 'i';
            if (tag) codes.push_back({tag, i, m.a, j, m.b});
            i = m.a + m.size;
            j = m.b + m.size;
            if (m.size > 0) codes.push_back({'e', m.a, i, m.b, j});
        }
        return codes;
    }

private:
    // The longest run of equal lines in a[alo:ahi] and b[blo:bhi]: of the
    // longest, the one that starts first in a, and of those the one that
    // starts first in b. (alo, blo, 0) when nothing matches.
    Match longest(int alo, int ahi, int blo, int bhi) {
        int besti = alo, bestj = blo, best = 0;
        // cur_[j + 1]: length of the run ending at a[i] and b[j]; prev_ the
        // same for a[i - 1]. Only the entries set are cleared again.
        std::vector<int> setPrev, setCur;
        for (int i = alo; i < ahi; ++i) {
            for (int j : where_[a_[i]]) {
                if (j < blo) continue;
                if (j >= bhi) break;
                int k = prev_[j] + 1;
                cur_[j + 1] = k;
                setCur.push_back(j + 1);
                if (k > best) {
                    besti = i - k + 1;
                    bestj = j - k + 1;
                    best = k;
                }
            }
            for (int x : setPrev) prev_[x] = 0;
            setPrev.clear();
            std::swap(prev_, cur_);
            std::swap(setPrev, setCur);
        }
        for (int x : setPrev) prev_[x] = 0;
        // Popular lines never start a run but may lengthen one.
        while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti;
            --bestj;
            ++best;
        }
        while (besti + best < ahi && bestj + best < bhi && a_[besti + best] == b_[bestj + best]) ++best;
        return {besti, bestj, best};
    }

    std::vector<Match> matchingBlocks() {
        std::vector<Match> found;
        struct Range {
            int alo, ahi, blo, bhi;
        };
        std::vector<Range> todo{{0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())}};
        while (!todo.empty()) {
            Range r = todo.back();
            todo.pop_back();
            Match m = longest(r.alo, r.ahi, r.blo, r.bhi);
            if (m.size == 0) continue;
            found.push_back(m);
            if (r.alo < m.a && r.blo < m.b) todo.push_back({r.alo, m.a, r.blo, m.b});
            if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) todo.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
        }
        std::sort(found.begin(), found.end(), [](const Match& x, const Match& y) { return x.a < y.a; });
        // Runs that follow each other directly become one.
        std::vector<Match> blocks;
        for (const Match& m : found) {
            if (!blocks.empty() && blocks.back().a + blocks.back().size == m.a && blocks.back().b + blocks.back().size == m.b) {
                blocks.back().size += m.size;
            } else {
                blocks.push_back(m);
            }
        }
        blocks.push_back({static_cast<int>(a_.size()), static_cast<int>(b_.size()), 0});
        return blocks;
    }

    std::vector<int> a_, b_;
    std::vector<std::vector<int>> where_;  // line -> its positions in b, ascending
    std::vector<int> prev_, cur_;
};

// The changes in groups, each with up to n lines of context around it.
std::vector<std::vector<OpCode>> grouped(std::vector<OpCode> codes, int n) {
    std::vector<std::vector<OpCode>> groups;
    if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
    if (codes.front().tag == 'e') {
        OpCode& c = codes.front();
        c.i1 = std::max(c.i1, c.i2 - n);
        c.j1 = std::max(c.j1, c.j2 - n);
    }
    if (codes.back().tag == 'e') {
        OpCode& c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<OpCode> group;
    for (OpCode c : codes) {
        // A long equal stretch ends one group and starts the next.
        if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
            group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group.front().tag == 'e')) groups.push_back(std::move(group));
    return groups;
}

// "start,length" with lines counted from 1; an empty range names the line
// before it; a length of 1 is left out.
std::string range(int start, int stop) {
    int first = start + 1;
    int length = stop - start;
    if (length == 1) return std::to_string(first);
    if (length == 0) --first;
    return std::to_string(first) + "," + std::to_string(length);
}

}  // namespace

std::string unifiedDiff(const std::vector<std::string>& a, const std::vector<std::string>& b, std::string_view fromFile,
                        std::string_view toFile, int context) {
    if (context < 0) context = 3;
    std::string out;
    Matcher m(a, b);
    bool started = false;
    for (const auto& g : grouped(m.opCodes(), context)) {
        if (!started) {
            started = true;
            if (!fromFile.empty() || !toFile.empty()) {
                out.append("--- ").append(fromFile).append("\n");
                out.append("+++ ").append(toFile).append("\n");
            }
        }
        out.append("@@ -")
            .append(range(g.front().i1, g.back().i2))
            .append(" +")
            .append(range(g.front().j1, g.back().j2))
            .append(" @@\n");
        for (const OpCode& c : g) {
            if (c.tag == 'e') {
                for (int i = c.i1; i < c.i2; ++i) out.append(" ").append(a[i]);
                continue;
            }
            if (c.tag == 'r' || c.tag == 'd') {
                for (int i = c.i1; i < c.i2; ++i) out.append("-").append(a[i]);
            }
            if (c.tag == 'r' || c.tag == 'i') {
                for (int j = c.j1; j < c.j2; ++j) out.append("+").append(b[j]);
            }
        }
    }
    return out;
}

}  // namespace tavro::elastic
