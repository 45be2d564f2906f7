// Region sets: the lists users type and the files they keep, and which
// positions fall in them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "norbel.h"

namespace {

struct Probe {
    const char *chrom;
    int64_t pos;
    bool in;
};

// Each row parses one list into a fresh set and probes it. A bare name holds every position from 0
// to INT64_MAX, and "chr1:5-" runs to the end. A span such as "chr1:5-9" holds both of its ends, 5
// and 9, and neither 4 nor 10.
TEST(Regions, ParseAndLookUp)
{
    struct Row {
        const char *list;
        std::vector<Probe> probes;
    } rows[] = {
        {"chr1", {{"chr1", 0, true}, {"chr1", INT64_MAX, true}, {"chr10", 5, false}}},
        {"chr1:5", {{"chr1", 4, false}, {"chr1", 5, true}, {"chr1", 6, false}}},
        {"chr1:5-9", {{"chr1", 4, false}, {"chr1", 5, true}, {"chr1", 9, true}, {"chr1", 10, false}}},
        {"chr1:5-", {{"chr1", 4, false}, {"chr1", INT64_MAX, true}}},
        // The name is what comes before the last colon.
        {"HLA-A*01:01:7", {{"HLA-A*01:01", 7, true}, {"HLA-A*01", 1, false}}},
        // Spans that overlap or touch, given in any order, join up.
        {"c:20-30,c:1-10,c:11-12,c:25-40",
         {{"c", 1, true}, {"c", 12, true}, {"c", 13, false}, {"c", 19, false}, {"c", 40, true},
          {"c", 41, false}}},
        {"a:3,b:3,a:9", {{"a", 3, true}, {"b", 3, true}, {"a", 9, true}, {"b", 9, false}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.list);
        // A fresh set for each row keeps the spans of one row out of the next row's probes.
        nb_regions_t *regions = nb_regions_new();
        ASSERT_NE(nullptr, regions);
        size_t bad_at = 0, bad_len = 0;
        // A list that parses whole reports NB_RECORD, not NB_END.
        ASSERT_EQ(NB_RECORD, nb_regions_parse(regions, row.list, &bad_at, &bad_len));
        // Only a return of exactly 1 counts as inside.
        for (const Probe &p : row.probes)
            EXPECT_EQ(p.in, nb_regions_has(regions, p.chrom, p.pos) == 1)
                << p.chrom << ":" << p.pos;
        nb_regions_free(regions);
    }
}

// A refused list names the offending comma-separated region by offset and length. For example,
// "a,chr1:x" gives 2 and 6, an empty region such as "a:1,,b" gives its offset 4 with length 0, and
// an overflowing position is blamed on the whole 22-byte region.
TEST(Regions, BadListsNameTheRegion)
{
    struct Row {
        const char *list;
        size_t at, len;
    } rows[] = {
        {"", 0, 0},          {"chr1:9-5", 0, 8},   {"a,chr1:x", 2, 6}, {"a:1,:5", 4, 2},
        {"a:1,,b", 4, 0},    {"a:1,", 4, 0},       {"a:-5", 0, 4},     {"a:5-6-7", 0, 7},
        {"a:+5", 0, 4},      {"a: 5", 0, 4},       {"a:99999999999999999999", 0, 22},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.list);
        nb_regions_t *regions = nb_regions_new();
        // Starting both at 99 makes a call that leaves them untouched fail the checks.
        size_t bad_at = 99, bad_len = 99;
        EXPECT_EQ(NB_ERR_FORMAT, nb_regions_parse(regions, row.list, &bad_at, &bad_len));
        EXPECT_EQ(row.at, bad_at);
        EXPECT_EQ(row.len, bad_len);
        nb_regions_free(regions);
    }
}

// Plain files take a name, a position and an optional end. BED takes a name, a 0-based start and a
// half-open end, so "chr1 4 6" holds 5 and 6. Comment lines, blank lines, track and browser lines
// are skipped, and "\r\n" ends a line.
TEST(Regions, Files)
{
    struct Row {
        const char *name;
        std::string text;
        int bed;
        int status;
        uint64_t error_line;
        std::string cause;
        std::vector<Probe> probes;
    } rows[] = {
        {"sites and stretches", "# c\n\nchr1\t5\nchr2\t3\t4\textra\r\n", 0, NB_END, 0, "",
         {{"chr1", 5, true}, {"chr1", 6, false}, {"chr2", 4, true}, {"chr2", 5, false}}},
        {"BED is 0-based, half-open", "track x\nbrowser y\nchr1\t4\t6\tname\nchr1\t9\t9\n", 1,
         NB_END, 0, "",
         {{"chr1", 4, false}, {"chr1", 5, true}, {"chr1", 6, true}, {"chr1", 7, false},
          {"chr1", 9, false}}},
        {"no trailing newline", "chr1\t5", 0, NB_END, 0, "", {{"chr1", 5, true}}},
        {"one column", "chr1\t5\nchr1\n", 0, NB_ERR_FORMAT, 2,
         "fewer than two tab-separated columns", {}},
        {"FROM after TO", "chr1\t6\t5\n", 0, NB_ERR_FORMAT, 1, "FROM after TO", {}},
        {"empty name", "\t6\n", 0, NB_ERR_FORMAT, 1, "empty chromosome name", {}},
        {"BED of two columns", "chr1\t6\n", 1, NB_ERR_FORMAT, 1,
         "fewer than three tab-separated columns", {}},
        {"BED end not a number", "chr1\t6\t7x\n", 1, NB_ERR_FORMAT, 1, "end is not a number", {}},
        {"NUL byte", std::string("chr1\t5\0\n", 8), 0, NB_ERR_FORMAT, 1, "NUL byte in line", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The explicit size lets the stream carry an inner NUL byte; the cast only satisfies the
        // char pointer fmemopen takes, and read mode never writes through it.
        FILE *in = fmemopen(const_cast<char *>(row.text.data()), row.text.size(), "r");
        ASSERT_NE(nullptr, in);
        nb_regions_t *regions = nb_regions_new();
        // Zeroed, so a clean read must leave error_line at 0 and cause empty.
        nb_where_t where{};
        EXPECT_EQ(row.status, nb_regions_read(regions, in, row.bed, &where));
        EXPECT_EQ(row.error_line, where.error_line);
        EXPECT_EQ(row.cause, where.cause);
        for (const Probe &p : row.probes)
            EXPECT_EQ(p.in, nb_regions_has(regions, p.chrom, p.pos) == 1)
                << p.chrom << ":" << p.pos;
        nb_regions_free(regions);
        fclose(in);
    }
}

}  // namespace
