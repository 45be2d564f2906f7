// A FASTA genome read in any order, inside: the index of its records
// (genome_index.cc: filled by the scan, or read from a samtools .fai and
// checked against the file), the forward scan over its lines
// (genome_scan.cc, on the line reader's core) and the lookups that use
// both (genome.cc: which record serves a seqid, stretches read by offset).
// A bgzip genome with a .fai and a .gzi beside it is read by offset too,
// through htslib's BGZF reader, one block at a time.
#ifndef NORBEL_GENOME_INTERNAL_H
#define NORBEL_GENOME_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "norbel.h"

struct BGZF; // htslib's BGZF reader

namespace nb::genome {

// One record of the genome as the index knows it.  Offsets are bytes of
// a plain file; a genome read forward knows only the lengths, and where
// its stream can seek (a compressed file), seq_off in the stream's text.
struct Record {
    const std::string *name; // the key of the names map
    int64_t seq_off;         // first byte after the header line; -1 forward
                             // from a stream that cannot seek
    int64_t end_off;         // first byte after the record; -1 from a .fai
    int64_t length;          // bases; -1 until the record is scanned
    int64_t line_bases;      // bases of every line but the last; 0: mixed
    int64_t line_bytes;      // the same lines with their line ends
    uint64_t header_line;    // line of the header in the file; 0 from a .fai
};

// The line layout of one record as its lines pass: lines of one width, a
// last one no longer, nothing after it but blank lines.
struct Layout {
    int64_t bases = 0, bytes = 0;
    bool ended = false, mixed = false;

    void line(int64_t n, int64_t b)
    {
        if (mixed)
            return;
        if (ended) {
            mixed = n > 0;
            return;
        }
        if (bytes == 0) {
            if (n == 0)
                ended = true;
            else
                bases = n, bytes = b;
            return;
        }
        if (n == bases && b == bytes)
            return;
        if (n <= bases)
            ended = true;
        else
            mixed = true;
    }
};

// How one step of reading the genome went.
enum class Step {
    done,     // what was asked for is there
    end,      // no record is left, or none serves the seqid
    mismatch, // the file is not as the index says: the .fai is dropped
    failed    // an error: its status, line and cause are in the genome
};

// What serves a seqid in this run.  Kept so that a seqid gets one answer
// to the end of the run: when the .fai that gave it is dropped, the scan
// looks for the record at the same place rather than choosing again.
struct Answer {
    int64_t record = -1;  // the record; -1: none (seq_off -1), or not yet
                          // found again after the .fai was dropped
    int64_t seq_off = -1; // where its bases begin in a plain file
    bool by_prefix = false; // no record has the seqid as its name
};

// A line of a forward-read record that held a NUL byte, kept so that the
// fetch that meets the byte can name its line.
struct NulLine {
    uint64_t line;      // the line in the file
    int64_t bases_till; // bases of the record up to the end of that line
};

// The first word of a header line after its '>'.
std::string header_name(const char *line, size_t n);

// Where the bases of a record with lines of one width end.
int64_t content_end(const Record &r);

// Reads n bytes at offset, fewer only where the file ends first.  Returns
// how many were read, or -1 on an error (errno from pread).
int64_t pread_upto(int fd, char *to, size_t n, int64_t offset);

} // namespace nb::genome

struct nb_genome {
    using Record = nb::genome::Record;
    using Step = nb::genome::Step;

    std::string path;
    nb_genome_opener_t opener = nullptr;
    // What the scan reads: a plain file through a stream of our own (its
    // descriptor also serves reads by offset), or the opener's stream.
    FILE *stream = nullptr;
    int fd = -1;                     // a plain file, read by offset
    char *stream_buffer = nullptr;   // the plain file's stdio buffer
    bool can_reopen = false;         // a forward-read regular file
    int access = NB_GENOME_SCAN;
    int64_t file_size = 0;
    // A bgzip genome read through its .gzi: offsets and file_size are of
    // its text.
    BGZF *bgzf = nullptr;

    // The file as it was when opened.  A plain file, or a regular file
    // read forward, is checked against it whenever it is read again, so
    // that one rewritten during the run (to the same length, its line
    // breaks where they were) is not taken for the file first read.
    struct stat opened {};
    bool watched = false;
    // Whether now is the file as it was opened: the same device and inode,
    // size and modification time.
    bool same_as_opened(const struct stat &now) const;
    // Whether the plain file read by offset is still as it was opened.
    bool plain_unchanged() const;
    // The failure of a read of record rec in a file that changed.
    Step changed(const Record &rec);

    // Why an index beside a bgzip genome is not used, for one warning.
    std::string warning;
    bool warning_taken = false;
    // What the last check of the index found wrong; empty: nothing yet.
    std::string misfit;

    // Lines the scan has passed, and after an error its line and cause.
    nb_where_t where{};
    int failure = NB_RECORD; // the status of the last Step::failed

    // ---- the index (genome_index.cc) -----------------------------------
    // Every record met so far, or every record of the .fai.
    std::vector<Record> records;
    std::unordered_map<std::string, int64_t> names; // first record of each name
    bool complete = false;                          // every record is in it
    std::vector<char> gap_checked;                  // .fai: per gap before record k

    // Takes path.fai as the index when it is a samtools index of this
    // file's shape, not older than the file, and no larger than an index
    // of a file of this size can be.
    bool load_fai(const struct stat &genome);
    // Takes path.fai and path.gzi as the index of a bgzip genome when
    // both are there: false to read it forward, with a warning when an
    // index is there but unfit.
    bool open_bgzf(const struct stat &genome);
    // The same for a genome named by URL, with its .fai and .gzi beside
    // it or where fai and gzi (not null) say, fetched whole into memory;
    // its blocks are then fetched as lookups reach them.  An index the
    // server refuses or fails leaves open_failure set.
    bool open_remote_bgzf(const char *fai, const char *gzi);
    bool remote = false;          // a bgzip genome read by offset over the network
    int remote_errno = 0;         // a transfer's failure while reading it
    std::string open_failure;     // an index that could not be fetched, and why
    int open_errno = 0;
    // The transfer failed: the run cannot go on by reading forward.
    Step transfer_failed();
    int64_t remote_read_at(char *to, size_t n, int64_t offset);
    int64_t read_on(char *to, size_t n, int64_t offset);
    // The entries of a .gzi (bytes) and the text of a .fai, as read_gzi
    // and load_fai take them from files.
    bool take_gzi(const std::string &bytes, int64_t genome_size);
    bool take_fai(const std::string &text);
    // Sets file_size to the length of a bgzip genome's text, from the last
    // block its .gzi names: false when that is not the file's last block.
    bool find_text_end(const struct stat &genome);
    // The entries of a bgzip genome's .gzi, the first block's (0, 0) that
    // the file leaves out first.  htslib's seek believes them blindly, and
    // stops the process on one that is wrong: each is checked before a
    // seek can use it.
    struct GziEntry {
        uint64_t caddr; // where its block begins in the file
        uint64_t uaddr; // where its block's text begins in the text
    };
    std::vector<GziEntry> gzi;
    std::vector<int32_t> gzi_text; // per entry: its block's text length; -1 unchecked
    int block_fd = -1;             // the bgzip genome, where its blocks are looked at
    // Reads path.gzi into gzi: false unless every entry lies inside the
    // file and after the one before, in the file and in the text.
    bool read_gzi(const std::string &gzi_path, const struct stat &genome);
    // Whether the entry that a seek to text offset would take leads to a
    // block that holds that offset, and agrees with the entries beside it.
    bool gzi_entry_fits(int64_t offset);
    // The size in the file and the text length of the block at caddr:
    // false when no BGZF block begins there.
    bool block_at(uint64_t caddr, uint64_t *size, uint64_t *text);
    // Reads n bytes at offset of the text, fewer only where it ends
    // first: -1 on an error (a block that cannot be read counts as a
    // misfit of the index when the genome is bgzip).
    int64_t read_at(char *to, size_t n, int64_t offset);
    bool parse_fai(const std::string &text);
    // Whether the bytes before record k (after record k - 1's bases) are
    // what a FASTA file holds there: a line end, blank lines, record k's
    // header line; for k past the last record, blank lines to the end.
    bool check_gap(size_t k);
    // The same over the bytes read: lead of them the last base before.
    bool check_gap_bytes(size_t k, const std::string &bytes, size_t lead);
    bool check_all_gaps();
    // The .fai does not describe the file: forget it and scan, or read a
    // bgzip genome forward.  False (errno set) when the forward stream
    // cannot be opened.
    bool drop_fai();
    // Notes why the index does not fit, when nothing has been noted yet.
    void note_misfit(const char *format, ...) __attribute__((format(printf, 2, 3)));
    int64_t first_with_prefix(const std::string &seqid) const;

    // ---- the scan (genome_scan.cc) -------------------------------------
    int64_t next_record = 0; // number of the record whose header comes next
    int64_t pending = -1;    // a record whose header was read, its lines not yet
    nb_text_t line{};        // the header line read last; the stage of a hold

    // Reads from the file's start again.
    void restart_scan();
    // Passes blank lines up to the first header: done when one comes.
    Step first_header();
    // Reads the next header line and enters a record for it when it is
    // new to the index: done (the record is pending), end, failed.
    Step scan_header();
    // Passes the pending record, when there is one, then scan_header.
    Step next_header();
    // Reads the pending record's lines up to the next header or the end,
    // noting its length (and layout, in a plain file); hold keeps its bases.
    Step scan_body(bool hold);
    // Reads record r of a forward-read genome again and holds it: from its
    // bases on when the stream can seek, else from the file's start.
    Step reach_again(int64_t r);
    // Scans a plain file on to the record whose bases begin at seq_off.
    Step reach_offset(int64_t seq_off, int64_t *r);
    // The end of a plain file was met: failed when the file is no longer
    // as long as it was when opened.
    Step check_size();

    // ---- lookups (genome.cc) -------------------------------------------
    // The sequence in use, and the bases held: held[0, held.len) are bases
    // held_first.. (1-based) of record held_record.
    int64_t current = -1;
    std::string current_seqid;
    nb_text_t held{};
    int64_t held_first = 1, held_record = -1;
    std::vector<nb::genome::NulLine> held_nul_lines; // a held forward record's
    // Served by prefix: 0 no, 1 at the seqid's first lookup, 2 later.
    int current_by_prefix = 0;
    // Every seqid answered so far.
    std::unordered_map<std::string, nb::genome::Answer> answers;

    Step use(int64_t r);
    Step find(const char *seqid);
    // Works out which record serves seqid, as the index stands.
    Step choose(const std::string &seqid, nb::genome::Answer *answer);
    // Of the records named seqid, from *r (the first) on, the first that
    // holds bases; *r is left alone when none does.
    Step first_with_bases(const std::string &seqid, int64_t *r);
    Step read_lines(int64_t r, int64_t line0, int64_t line1);
    Step read_whole(int64_t r);
    Step fetch(int64_t first, int64_t last, const char **bases, size_t *len);
    uint64_t line_of_base(int64_t r, int64_t base);

    // Records an error: status NB_ERR_FORMAT (errno EINVAL), NB_ERR_MEMORY
    // (ENOMEM) or NB_ERR_IO (errno kept, EIO when none), on the given line
    // (0: the file as a whole), with a printf-style cause (NULL: the
    // strerror text).
    Step fail(int status, uint64_t line, const char *cause, ...)
        __attribute__((format(printf, 4, 5)));
    // An error the line reader recorded already.
    Step failed(int status)
    {
        failure = status;
        return Step::failed;
    }
    // The start of a public call: no error yet.
    void clear_error()
    {
        where.error_line = 0;
        where.cause[0] = '\0';
        failure = NB_RECORD;
    }

    nb_genome() = default;
    nb_genome(const nb_genome &) = delete;
    nb_genome &operator=(const nb_genome &) = delete;
    ~nb_genome();
};

#endif
