/*
 * Runs the accession-namer program over a table of cases, each giving its arguments, standard
 * input, expected output, expected error text and exit status, and leaves the running and
 * comparing to progtest::check_cases. The inputs are a fixture annotation, list files written into
 * one scratch directory, compressed copies of the annotation and of a list, compressed copies cut
 * short, and an annotation with a short line. The cases expect status 0 on success, 64 with the
 * usage text for a wrong argument count, 65 for data that cannot be read to its end, and 66 for a
 * path that cannot be opened.
 */
#include <gtest/gtest.h>

#include <string>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

TEST(AccessionNamer, Cases)
{
    // Genes, a transcript and a CDS with Ensembl kind prefixes, a bare ID,
    // an ID with two colons, an exon without an ID, a gene without a Name,
    // one transcript ID on two lines, genes whose names hold a dash with
    // their transcripts, versioned and unversioned IDs, IDs that look
    // versioned but are not Ensembl's, and an ID that is only a prefix.
    const std::string gff3 = progtest::fixture("accession-namer/names.gff3");
    // Every written input lands here, and the directory itself serves as the list in the case that
    // expects "Is a directory".
    const std::string dir = progtest::scratch_dir();
    // Counts the lists written so far, so that each call of list gets a file name of its own:
    // list1.txt, list2.txt and so on.
    int lists = 0;
    // Captures by reference so the count carries from call to call; the calls run while the case
    // table is built, so every list file exists before check_cases starts.
    auto list = [&](const std::string &text) {
        std::string path = dir + "/list" + std::to_string(++lists) + ".txt";
        progtest::write_file(path, text);
        return path;
    };
    // Paths never written, for the open failures; when both are given, the expected error names
    // the list, not the annotation.
    const std::string missing_list = dir + "/none.txt", missing_gff3 = dir + "/none.gff3";
    // The usage text the program must write to standard error, with status 64, for one argument or
    // for three.
    const std::string usage = progtest::usage("accession-namer");
    // The annotation is read once and reused, compressed on disk and compressed on standard input.
    const std::string annotation = progtest::read_file(gff3);
    // The .gz and .bz2 names match what was written to each file: the annotation in the default
    // format, which the standard-input cases below call gzip, and the list in bzip2.
    const std::string gff3_gz = dir + "/names.gff3.gz", list_bz2 = dir + "/list.txt.bz2";
    progtest::write_file(gff3_gz, progtest::compressed(annotation));
    progtest::write_file(list_bz2, progtest::compressed("ENSDARG00000002\n", "bzip2"));
    // Compressed data cut short, the list's within its first line.
    const std::string cut_gff3 = dir + "/cut.gff3.gz", cut_list = dir + "/cut.txt.gz";
    // 300 bytes are enough for the first lines to decode, so the ENSDARG00000001 line is still
    // written before the truncation error and status 65; the error's line number is matched by a
    // regular expression.
    progtest::write_file(cut_gff3, progtest::compressed(annotation).substr(0, 300));
    // 25 bytes stop within the first line, so no line is written before the error.
    progtest::write_file(cut_list, progtest::compressed("ENSDARG00000002\n").substr(0, 25));

    // An annotation whose second line has only four columns, between two good genes.
    const std::string broken_gff3 = dir + "/broken.gff3";
    progtest::write_file(broken_gff3, "1\te\tgene\t1\t9\t.\t+\t.\tID=gene:G1;Name=first\n"
                                      "1\te\tgene\t1\n"
                                      "1\te\tgene\t1\t9\t.\t+\t.\tID=gene:G2;Name=second\n");

    // Each case lists its name, arguments, standard input, expected output, expected error and
    // status, and optionally how standard input is given and whether the error is matched as a
    // regular expression.
    progtest::check_cases("accession-namer", {
        {"prefix dropped, name cut at its dash", {gff3, list("ENSDART00000001\n")}, "",
         "ENSDART00000001\tabc\n", "", 0},
        {"name without a dash written whole", {gff3, list("ENSDARG00000001\n")}, "",
         "ENSDARG00000001\tabc\n", "", 0},
        {"ID without a colon looked up whole", {gff3, list("ENSDARG00000002\n")}, "",
         "ENSDARG00000002\tplain\n", "", 0},
        {"ID with two colons loses the first part only", {gff3, list("c\na:b:c\nb:c\n")}, "",
         "b:c\ttwo-colon-201\n", "", 0},
        {"entry shown as the list has it", {gff3, list("ensdarg00000002\nEnsDarT00000001\n")},
         "", "EnsDarT00000001\tabc\nensdarg00000002\tplain\n", "", 0},
        {"entry with a prefix never matches", {gff3, list("gene:ENSDARG00000001\n")}, "", "",
         "", 0},
        {"feature without an ID is passed over", {gff3, list("ENSDARE00000001\n")}, "", "", "",
         0},
        {"one line for each feature with the ID", {gff3, list("ENSDART00000005\n")}, "",
         "ENSDART00000005\tdupa-201\nENSDART00000005\tdupb\n", "", 0},
        {"feature without a Name gives an empty name", {gff3, list("ENSDARG00000004\n")}, "",
         "ENSDARG00000004\t\n", "", 0},
        // The list is searched whatever its order; lines follow the annotation.
        {"long list in no order, windows line ends",
         {gff3, list("ENSDARG00000004\r\nENSDARG00000009\r\nENSDARG00000002\r\n"
                     "ENSDART00000001\r\nENSDARG00000001")},
         "", "ENSDARG00000001\tabc\nENSDART00000001\tabc\nENSDARG00000002\tplain\n"
             "ENSDARG00000004\t\n",
         "", 0},
        {"empty list", {gff3, list("")}, "", "", "", 0},

        // Only a child's Name loses Ensembl's transcript number.
        {"gene name with a dash written whole", {gff3, list("ENSG00000198888\n")}, "",
         "ENSG00000198888\tMT-CO1\n", "", 0},
        {"child's number cut, the gene's dash kept", {gff3, list("ENST00000361390.2\n")}, "",
         "ENST00000361390.2\tMT-CO1\n", "", 0},
        {"dash without digits after it is kept", {gff3, list("ENSG00000206503\nENST00000376809\n")},
         "", "ENSG00000206503\tHLA-A\nENST00000376809\tHLA-A\n", "", 0},
        {"zebrafish clone names", {gff3, list("ENSDARG00000006\nENSDART00000006\n")}, "",
         "ENSDARG00000006\tsi:dkey-12j5.1\nENSDART00000006\tsi:dkey-12j5.1\n", "", 0},
        // Ensembl versions are ignored on either side; entries show as written.
        {"versioned entry, unversioned ID", {gff3, list("ENSG00000206503.13\n")}, "",
         "ENSG00000206503.13\tHLA-A\n", "", 0},
        {"unversioned entry, versioned ID", {gff3, list("ENST00000361390\n")}, "",
         "ENST00000361390\tMT-CO1\n", "", 0},
        {"other version, any case", {gff3, list("enst00000361390.5\n")}, "",
         "enst00000361390.5\tMT-CO1\n", "", 0},
        {"not a version suffix", {gff3, list("ENSG00000206503.1a\nENSG00000206503.\n")}, "",
         "", "", 0},
        {"other IDs compare whole", {gff3, list("EDEN.1\n")}, "", "EDEN.1\teden-2\n", "", 0},
        {"other IDs keep their suffix", {gff3, list("EDEN\n")}, "", "EDEN\teden-1\n", "", 0},
        {"blank lines match nothing", {gff3, list("\n\r\n\n")}, "", "", "", 0},

        {"compressed annotation and list", {gff3_gz, list_bz2}, "",
         "ENSDARG00000002\tplain\n", "", 0},
        {"gzip list on standard input", {gff3, "-"},
         progtest::compressed("ENSDARG00000004\n"), "ENSDARG00000004\t\n", "", 0},
        {"gzip annotation on standard input", {"-", list("ENSDARG00000002\n")},
         progtest::compressed(annotation), "ENSDARG00000002\tplain\n", "", 0, Stdin::file},
        {"cut compressed annotation", {cut_gff3, list("ENSDARG00000001\n")}, "",
         "ENSDARG00000001\tabc\n",
         // The line the cut falls in depends on the compressor.
         "accession-namer: Error reading GFF3 stream: " + cut_gff3 +
             ": line [0-9]+: compressed data is truncated\n",
         65, Stdin::pipe, progtest::Match::regex},
        {"cut compressed list", {gff3, cut_list}, "", "",
         "accession-namer: Could not read " + cut_list + ": compressed data is truncated\n", 65},
        {"no listed ID in the annotation", {gff3, list("ENSDARG00000099\n")}, "", "", "", 0},

        {"both paths bad: the list is named", {missing_gff3, missing_list}, "", "",
         "accession-namer: Could not open " + missing_list +
             " for read.: No such file or directory\n",
         66},
        {"bad annotation path", {missing_gff3, list("ENSDARG00000001\n")}, "", "",
         "accession-namer: Could not open " + missing_gff3 +
             " for read.: No such file or directory\n",
         66},
        {"list that is a directory", {gff3, dir}, "", "",
         "accession-namer: Could not open " + dir + " for read.: Is a directory\n", 66},
        {"malformed annotation line", {broken_gff3, list("G1\nG2\n")}, "", "G1\tfirst\n",
         "accession-namer: Error reading GFF3 stream: " + broken_gff3 +
             ": line 2: 4 tab-separated columns, not nine\n",
         65},

        {"one argument", {gff3}, "", "", usage, 64},
        {"three arguments", {gff3, gff3, gff3}, "", "", usage, 64},
    });
}

}  // namespace
