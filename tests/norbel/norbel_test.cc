// norbel: every reader over tables of inputs, on regular files, pipes,
// tiny stdio buffers and failing streams.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compat.h"
#include "norbel.h"

using namespace std::string_literals;
using Strings = std::vector<std::string>;

namespace {

// An input stream over some bytes.  buffer_size > 0 gives the stream a
// stdio buffer that small, so records straddle many buffer refills.
class Input {
public:
    // The setvbuf buffer is a member, so it is destroyed only after the destructor body has closed
    // the stream, and stdio never uses freed storage. With buffer_size 0 the vector is empty and
    // the stream keeps stdio's own default buffering.
    explicit Input(const std::string &data, size_t buffer_size = 0) : buffer_(buffer_size)
    {
        fp_ = tmpfile();
        // setvbuf is only valid before any other operation on the stream, which is why it comes
        // before the fwrite.
        if (buffer_size)
            setvbuf(fp_, buffer_.data(), _IOFBF, buffer_size);
        fwrite(data.data(), 1, data.size(), fp_);
        // rewind moves back to byte 0. It is also the positioning call that C requires between
        // writing and then reading the same update stream.
        rewind(fp_);
    }
    // fclose flushes the stream and frees it. A tmpfile is removed when it is closed.
    ~Input()
    {
        if (fp_)
            fclose(fp_);
    }
    // Copies are forbidden because two Input objects would both fclose the same FILE.
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    FILE *get() const { return fp_; }
    // The implicit conversion lets an Input be passed straight to the library readers and to stdio
    // calls, as in read_fasta(in) or ftello(in).
    operator FILE *() const { return fp_; }

private:
    std::vector<char> buffer_;
    FILE *fp_;
};

// A pipe holding data (small enough for the pipe's capacity).
FILE *pipe_with(const std::string &data)
{
    // The whole input is written before anything reads it. Closing the write end is what makes the
    // read end report EOF right after the data. A pipe cannot seek, so these streams exercise
    // readers that must not depend on fseek or ftell. Returns nullptr if pipe fails; fclose on the
    // returned stream closes the read end.
    int fds[2];
    if (pipe(fds) != 0)
        return nullptr;
    // A short write would silently cut the input, so the byte count is checked.
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    return fdopen(fds[0], "r");
}

// A stream that gives its bytes and then fails with EBADMSG on every read.
struct FailingSource {
    // The bytes the stream hands out, in order. at counts how many have already been given, and
    // every read once at equals data.size() fails.
    std::string data;
    size_t at = 0;
};

// source is the cookie that the read callback casts back, so the FailingSource must stay alive
// until the returned stream is closed.
FILE *failing_stream(FailingSource *source)
{
    compat::CookieCalls io;
    // Each call copies at most size bytes from the current offset and returns the count. Once
    // everything has been handed out it returns -1 with errno EBADMSG, which is the value the
    // tests later check the readers pass on.
    io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
        auto *src = static_cast<FailingSource *>(cookie);
        if (src->at == src->data.size()) {
            errno = EBADMSG;
            return -1;
        }
        // For the 13 bytes ">a\nACGT\n>b\nAC" and a large stdio request, the first call returns
        // all 13 and sets at to 13. Every later call fails.
        size_t n = std::min(size, src->data.size() - src->at);
        memcpy(buf, src->data.data() + src->at, n);
        src->at += n;
        return static_cast<ssize_t>(n);
    };
    return compat::open_cookie(source, "r", io);
}

std::string status_name(int status)
{
    // NB_ERR_FORMAT is written as "format" only when errno is EINVAL. That way the expected tables
    // also check that a format error sets errno, so callers must clear errno before each read.
    // Unknown statuses become their number, so an unexpected code shows in the failure output.
    switch (status) {
    case NB_RECORD: return "rec";
    case NB_END: return "end";
    case NB_ERR_FORMAT: return errno == EINVAL ? "format" : "format/bad-errno";
    case NB_ERR_IO: return "io";
    case NB_ERR_MEMORY: return "memory";
    default: return std::to_string(status);
    }
}

// Reads until the end (at most 50 reads), describing each read; then
// checks that the end is reported again.
Strings read_all(const std::function<int(std::string *)> &read_one)
{
    // Reads stop after 50 calls even if the end never comes, so a reader stuck in a loop fails the
    // test instead of hanging it. After the first NB_END, two more calls must also give NB_END, so
    // the end must be sticky. These two checks run even when the loop stopped at its limit.
    Strings got;
    for (int i = 0; i < 50; i++) {
        std::string what;
        // Cleared so that status_name's errno check sees only what this read set, not a leftover
        // value.
        errno = 0;
        int status = read_one(&what);
        if (status == NB_END)
            break;
        // A read that filled in no description shows just its status, e.g. a bare "format".
        got.push_back(status_name(status) + (what.empty() ? "" : " " + what));
    }
    std::string ignored;
    EXPECT_EQ(read_one(&ignored), NB_END) << "the end is reported again";
    EXPECT_EQ(read_one(&ignored), NB_END) << "and again";
    return got;
}

std::string read_string(FILE *fp)
{
    // Reads byte by byte to EOF, keeping NULs and CRs. It is used for what a reader left unread,
    // and for output files after a rewind.
    std::string text;
    for (int c; (c = getc(fp)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

// ---- FASTA -------------------------------------------------------------

Strings read_fasta(FILE *fp)
{
    // Every read, including the one that reports the end, must leave desc and seq non-NULL. For
    // any other status, each string's length field must equal strlen. That means the text holds no
    // NUL before its length and is terminated there. Each read is described as "desc|seq".
    nb_fasta_t rec;
    memset(&rec, 0xa5, sizeof rec); // init must set every field itself
    nb_fasta_init(&rec);
    Strings got = read_all([&](std::string *what) {
        int status = nb_fasta_read(&rec, fp);
        EXPECT_NE(rec.desc, nullptr);
        EXPECT_NE(rec.seq, nullptr);
        if (status != NB_END) {
            EXPECT_EQ(strlen(rec.desc), rec.desc_len);
            EXPECT_EQ(strlen(rec.seq), rec.seq_len);
            *what = std::string(rec.desc) + "|" + rec.seq;
        }
        return status;
    });
    // One free after all the reads: the record's storage is reused from read to read.
    nb_fasta_free(&rec);
    return got;
}

// One table row: a label for failure messages, the input bytes, and the descriptions read_all must
// return in order.
struct Case {
    const char *name;
    std::string input;
    Strings expected;
};

TEST(Fasta, Records)
{
    // Inputs holding a NUL use the s suffix, which makes a std::string of the whole literal; a
    // plain char pointer would end at the NUL. The rows show that desc keeps its '>' and that CR
    // is dropped at line ends. A last line without a newline is still read. All text before the
    // first header gives one format error with nothing filled in, and reading then resumes at the
    // header.
    const Case cases[] = {
        {"empty input", "", {}},
        {"records joined over lines", ">a one\nAC\nGT\n>b\nTTT\n",
         {"rec >a one|ACGT", "rec >b|TTT"}},
        {"blank lines passed over", "\n\n>a\n\nAC\n\nG\n\n>b\n", {"rec >a|ACG", "rec >b|"}},
        {"empty sequences and bare marker", ">a\n>\n>c\nA", {"rec >a|", "rec >|", "rec >c|A"}},
        {"CRLF line ends", ">a x\r\nAC\r\nGT\r\n", {"rec >a x|ACGT"}},
        {"text before the first header", "ACGT\nTT\n>a\nAC\n", {"format |", "rec >a|AC"}},
        {"only text", "junk\n", {"format |"}},
        {"NUL in a sequence line", ">a\nAC\0GT\nTT\n>b\nA\n"s, {"format >a|AC", "rec >b|A"}},
        {"NUL in a header", ">a\0x\nAC\n>b\nA\n"s, {"format >a|", "rec >b|A"}},
        {"byte-order mark before the first header", "\xEF\xBB\xBF>a\nAC\n", {"rec >a|AC"}},
        {"byte-order mark elsewhere is text", ">a\n\xEF\xBB\xBF\n", {"rec >a|\xEF\xBB\xBF"}},
    };
    for (const Case &c : cases) {
        // Each input is also read through a 3-byte stdio buffer, so headers and lines straddle
        // refills; the records must come out the same.
        for (size_t buffer : {0, 3}) {
            Input in(c.input, buffer);
            EXPECT_EQ(read_fasta(in), c.expected) << c.name << ", buffer " << buffer;
        }
    }
}

// feature-slice reads one all-zero record from one file after another.
TEST(Fasta, ZeroRecordReusedAcrossStreams)
{
    // The record is zero-filled and never passed to init, and is not freed between the two rounds.
    // Round two gets ">chr1" again from a new stream after the first stream ended, so nothing from
    // the earlier stream may carry over into reading the next one.
    nb_fasta_t rec = {};
    for (int round = 0; round < 2; round++) {
        Input in(">chr1\nACGT\n>chr2\nGG\n");
        ASSERT_EQ(nb_fasta_read(&rec, in), NB_RECORD) << round;
        EXPECT_STREQ(rec.desc, ">chr1");
        ASSERT_EQ(nb_fasta_read(&rec, in), NB_RECORD);
        EXPECT_STREQ(rec.seq, "GG");
        EXPECT_EQ(nb_fasta_read(&rec, in), NB_END);
        EXPECT_EQ(nb_fasta_read(&rec, in), NB_END);
    }
    nb_fasta_free(&rec);
}

TEST(Fasta, LongerThanAnyBuffer)
{
    // The sequence line is 1048576 bases, with one C at offset 12345 so that a lost, doubled or
    // shifted chunk shows. The second line adds 10 bases, giving seq_len 1048586. The header is
    // 100001 bytes.
    std::string seq(1 << 20, 'A');
    seq[12345] = 'C';
    std::string desc(100001, 'n');
    desc[0] = '>';
    Input in(desc + "\n" + seq + "\n" + seq.substr(0, 10) + "\n>b\nG\n");
    nb_fasta_t rec = {};
    ASSERT_EQ(nb_fasta_read(&rec, in), NB_RECORD);
    // EXPECT_EQ of a char pointer against a std::string compares the text, not the pointer.
    EXPECT_EQ(rec.desc, desc);
    EXPECT_EQ(rec.seq_len, seq.size() + 10);
    // Building the string from seq_len, not from strlen, checks the exact bytes up to the stated
    // length.
    EXPECT_EQ(std::string(rec.seq, rec.seq_len), seq + seq.substr(0, 10));
    ASSERT_EQ(nb_fasta_read(&rec, in), NB_RECORD);
    EXPECT_STREQ(rec.seq, "G");
    nb_fasta_free(&rec);
}

// ---- FASTA or FASTQ ----------------------------------------------------

Strings read_fastx(FILE *fp)
{
    // nb_fastx_init is given the stream and must return 0. After every read, all four accessors
    // must give non-NULL strings. A record is described as "format|desc|seq|plus|qual", with
    // format as a number: in these tables, 1 for records that begin with '>' and 2 for those that
    // begin with '@'. Non-record statuses carry no description.
    nb_fastx_t rec = {};
    EXPECT_EQ(nb_fastx_init(&rec, fp), 0);
    Strings got = read_all([&](std::string *what) {
        int status = nb_fastx_read(&rec, fp);
        // Never NULL, whatever the read gave.
        const char *fields[] = {nb_fastx_desc(&rec), nb_fastx_seq(&rec), nb_fastx_plus(&rec),
                                nb_fastx_qual(&rec)};
        for (const char *field : fields)
            EXPECT_NE(field, nullptr);
        if (status == NB_RECORD) {
            EXPECT_EQ(nb_fastx_seq_len(&rec), strlen(fields[1]));
            *what = std::to_string(rec.format);
            for (const char *field : fields)
                *what += std::string("|") + field;
        }
        return status;
    });
    nb_fastx_free(&rec);
    return got;
}

TEST(Fastx, Records)
{
    // Quality lines are joined until their length reaches the sequence's, so a quality line that
    // starts with '@' is still quality. In the multi-line case the sequence is ACGTA (5 bases),
    // and "@@", "II" and "I" together make 5 quality characters. Records starting with '>' leave
    // plus and qual empty. After a format error, reading resumes at the next record.
    const Case cases[] = {
        {"empty input", "", {}},
        {"four-line FASTQ", "@r1 x\nACGT\n+\nIIII\n@r2\nGG\n+r2\n#!\n",
         {"rec 2|@r1 x|ACGT|+|IIII", "rec 2|@r2|GG|+r2|#!"}},
        {"multi-line FASTQ, quality lines beginning with @",
         "@r1\nAC\nGT\nA\n+\n@@\nII\nI\n@r2\nA\n+\n@\n",
         {"rec 2|@r1|ACGTA|+|@@III", "rec 2|@r2|A|+|@"}},
        {"FASTA then FASTQ", ">a\nAC\nG\n@q\nT\n+\nI\n", {"rec 1|>a|ACG||", "rec 2|@q|T|+|I"}},
        {"empty FASTQ sequence", "@e\n\n+\n\n@f\nA\n+\nI", {"rec 2|@e||+|", "rec 2|@f|A|+|I"}},
        {"CRLF", "@r\r\nAC\r\n+\r\nII\r\n", {"rec 2|@r|AC|+|II"}},
        {"text before the first record", "hello\n+\n@r\nA\n+\nI\n", {"format", "rec 2|@r|A|+|I"}},
        {"cut short after the header", "@r\n", {"format"}},
        {"cut short before the quality", "@r\nACGT\n+\n", {"format"}},
        {"missing + line", "@r1\nACGT\n@r2\nA\n+\nI\n", {"format", "rec 2|@r2|A|+|I"}},
        {"quality shorter at the end", "@r\nACGT\n+\nII\n", {"format"}},
        {"quality longer", "@r\nACGT\n+\nIIIIII\n@s\nA\n+\nI\n", {"format", "rec 2|@s|A|+|I"}},
        {"NUL in a sequence", "@r\nA\0C\n+\nIII\n>s\nA\n"s, {"format", "rec 1|>s|A||"}},
        {"byte-order mark before the first record", "\xEF\xBB\xBF@r\nA\n+\nI\n",
         {"rec 2|@r|A|+|I"}},
    };
    // The 2-byte buffer splits even the shortest lines across refills.
    for (const Case &c : cases)
        for (size_t buffer : {0, 2}) {
            Input in(c.input, buffer);
            EXPECT_EQ(read_fastx(in), c.expected) << c.name << ", buffer " << buffer;
        }
}

TEST(Fastx, WriteRoundTrip)
{
    // With the third argument 0, FASTQ records are written back byte for byte, including the text
    // after '+' and a record whose sequence and quality are empty. nb_fastx_write returns 0 on
    // success.
    const std::string fastq = "@r1 desc\nACGTN\n+r1 desc\nIIII#\n@r2\n\n+\n\n";
    Input in(fastq);
    nb_fastx_t rec = {};
    nb_fastx_init(&rec, in);
    Input out("");
    while (nb_fastx_read(&rec, in) == NB_RECORD)
        EXPECT_EQ(nb_fastx_write(&rec, out, 0), 0);
    rewind(out);
    EXPECT_EQ(read_string(out), fastq);

    // FASTA: one line, or wrapped; no sequence line for an empty sequence.
    Input fasta(">a x\nACG\nTA\n>b\n");
    // Freeing and calling init again readies the same record for a different stream.
    nb_fastx_free(&rec);
    nb_fastx_init(&rec, fasta);
    Input one(""), wrapped("");
    while (nb_fastx_read(&rec, fasta) == NB_RECORD) {
        nb_fastx_write(&rec, one, 0);
        nb_fastx_write(&rec, wrapped, 2);
    }
    rewind(one);
    rewind(wrapped);
    // With the third argument 2, ACGTA is written as AC, GT, A. The empty sequence of ">b" gets no
    // sequence line at all, only its header.
    EXPECT_EQ(read_string(one), ">a x\nACGTA\n>b\n");
    EXPECT_EQ(read_string(wrapped), ">a x\nAC\nGT\nA\n>b\n");
    nb_fastx_free(&rec);
}

TEST(Fastx, WriteFailureReported)
{
    Input in("@r\nAC\n+\nII\n");
    nb_fastx_t rec = {};
    nb_fastx_init(&rec, in);
    ASSERT_EQ(nb_fastx_read(&rec, in), NB_RECORD);
    // Every write to /dev/full fails with ENOSPC.
    FILE *full = fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full here";
    // Unbuffered, so the failure happens inside nb_fastx_write and not at a later flush or fclose.
    // The write must return EOF and leave errno as the failing write set it.
    setvbuf(full, nullptr, _IONBF, 0);
    errno = 0;
    EXPECT_EQ(nb_fastx_write(&rec, full, 0), EOF);
    EXPECT_EQ(errno, ENOSPC);
    fclose(full);
    nb_fastx_free(&rec);
}

// ---- mixing library reads with the caller's own stdio ------------------

TEST(Interleave, StreamStandsJustAfterTheRecord)
{
    const std::string text = ">a\nAC\n>b\nGT\n";
    // kind 0 uses a regular file and kind 1 a pipe. The reader must leave each stream positioned
    // just after the record, without holding on to bytes of the next one.
    for (int kind = 0; kind < 2; kind++) {
        FILE *fp = kind == 0 ? tmpfile() : nullptr;
        if (fp) {
            fputs(text.c_str(), fp);
            rewind(fp);
        } else {
            fp = pipe_with(text);
        }
        nb_fasta_t rec = {};
        ASSERT_EQ(nb_fasta_read(&rec, fp), NB_RECORD);
        if (kind == 0) {
            // ">a\nAC\n" is 6 bytes, so the file stands at the second header. A pipe has no
            // position to check.
            EXPECT_EQ(ftello(fp), 6);
        }
        EXPECT_EQ(getc(fp), '>');
        EXPECT_EQ(getc(fp), 'b');
        // Only 'b' is pushed back, so the reader's next input is "b\nGT\n", which has no header.
        // The reader must take bytes from the stream as the caller left it, including a
        // pushed-back byte.
        ungetc('b', fp);
        ASSERT_EQ(nb_fasta_read(&rec, fp), NB_ERR_FORMAT) << "'b\\nGT' is not a record";
        EXPECT_EQ(nb_fasta_read(&rec, fp), NB_END);
        nb_fasta_free(&rec);
        fclose(fp);
    }

    Input fq("@r\nA\n+\nI\n@s\nC\n+\nJ\n");
    nb_fastx_t rec = {};
    nb_fastx_init(&rec, fq);
    ASSERT_EQ(nb_fastx_read(&rec, fq), NB_RECORD);
    // "@r\nA\n+\nI\n" is 9 bytes, so the FASTQ reader also stops right after its record.
    EXPECT_EQ(ftello(fq), 9);
    EXPECT_EQ(getc(fq), '@');
    // After seeking back to 0 the first record is read again, so the reader must not assume the
    // stream still stands where it left it.
    ASSERT_EQ(fseeko(fq, 0, SEEK_SET), 0);
    ASSERT_EQ(nb_fastx_read(&rec, fq), NB_RECORD);
    EXPECT_STREQ(nb_fastx_desc(&rec), "@r");
    nb_fastx_free(&rec);
}

// A failing stream reports NB_ERR_IO once, with its errno, and then the end:
// a reader looping until -1 stops.
TEST(Errors, FailingStreamEndsReading)
{
    // The stream hands out all 13 bytes and then fails. Record >a is complete; >b is cut off by
    // the failure, which gives NB_ERR_IO with the source's errno. After that, end is reported.
    FailingSource source{">a\nACGT\n>b\nAC"};
    FILE *fp = failing_stream(&source);
    nb_fasta_t rec = {};
    ASSERT_EQ(nb_fasta_read(&rec, fp), NB_RECORD);
    errno = 0;
    EXPECT_EQ(nb_fasta_read(&rec, fp), NB_ERR_IO);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_NE(rec.seq, nullptr);
    EXPECT_EQ(nb_fasta_read(&rec, fp), NB_END);
    fclose(fp);
    // The same record then reads a fresh stream.
    Input in(">c\nT\n");
    EXPECT_EQ(nb_fasta_read(&rec, in), NB_RECORD);
    EXPECT_STREQ(rec.desc, ">c");
    nb_fasta_free(&rec);

    FailingSource fq_source{"@r\nAC\n+\nI"};
    fp = failing_stream(&fq_source);
    nb_fastx_t fx = {};
    nb_fastx_init(&fx, fp);
    EXPECT_EQ(nb_fastx_read(&fx, fp), NB_ERR_IO);
    // The FASTQ record's quality had reached only "I" when the stream failed, and that partial
    // field is still readable afterwards.
    EXPECT_STREQ(nb_fastx_qual(&fx), "I") << "partial fields stay valid strings";
    EXPECT_EQ(nb_fastx_read(&fx, fp), NB_END);
    nb_fastx_free(&fx);
    fclose(fp);

    // One full feature line and then "chr" with no line end before the failure: one record, the
    // I/O error, then the end.
    FailingSource gff_source{"chr1\ts\tgene\t1\t2\t.\t+\t.\tID=g\nchr"};
    fp = failing_stream(&gff_source);
    nb_gff3_t gff;
    nb_gff3_init(&gff);
    EXPECT_EQ(nb_gff3_read(&gff, fp, 4095), NB_RECORD);
    EXPECT_EQ(nb_gff3_read(&gff, fp, 4095), NB_ERR_IO);
    EXPECT_EQ(nb_gff3_read(&gff, fp, 4095), NB_END);
    nb_gff3_free(&gff);
    fclose(fp);

    FailingSource vcf_source{"##h\n#CHROM\n1\t5\t.\tA\tC\t.\t.\t.\n"};
    fp = failing_stream(&vcf_source);
    // The header is split off into its own stream, which this test does not need, so it is closed
    // at once. The one data line is read as a record before the failure.
    FILE *header = nb_vcf_skip_header(fp);
    ASSERT_NE(header, nullptr);
    fclose(header);
    nb_vcf_t vcf;
    nb_vcf_init(&vcf);
    EXPECT_EQ(nb_vcf_read_ss_call(&vcf, fp, 4095), NB_RECORD);
    EXPECT_EQ(nb_vcf_read_ss_call(&vcf, fp, 4095), NB_ERR_IO);
    EXPECT_NE(vcf.chrom, nullptr);
    EXPECT_EQ(nb_vcf_read_ss_call(&vcf, fp, 4095), NB_END);
    nb_vcf_free(&vcf);
    fclose(fp);

    // A failure while the header is still being read gives no header stream, and errno keeps the
    // source's value.
    FailingSource header_source{"##fileformat=VCFv4.2\n##more"};
    fp = failing_stream(&header_source);
    errno = 0;
    EXPECT_EQ(nb_vcf_skip_header(fp), nullptr);
    EXPECT_EQ(errno, EBADMSG);
    fclose(fp);

    // A codon search on a failing stream gives -1 and leaves the error
    // indicator for the caller to look at.
    FailingSource raw_source{"CCATGCC"};
    fp = failing_stream(&raw_source);
    char codon[4];
    // Two bytes are passed over before ATG. The stop search then reaches the failure, gives -1,
    // and leaves ferror set; a further call still gives -1.
    EXPECT_EQ(nb_next_start_codon(fp, codon), 2);
    EXPECT_EQ(nb_next_stop_codon(fp, codon), -1);
    EXPECT_TRUE(ferror(fp));
    EXPECT_EQ(nb_next_stop_codon(fp, codon), -1);
    fclose(fp);
}

// ---- one record over many streams ----------------------------------------

// Reads every record of fp with one format's reader, as "status text".
using FormatReader = std::function<Strings(void *record, FILE *fp)>;

Strings read_to_end(const std::function<int(std::string *)> &read_one)
{
    // Like read_all, but without clearing errno or checking that the end repeats, and capped at 20
    // reads. Each entry is the status, a space, and what the read lambda wrote.
    Strings got;
    for (int i = 0; i < 20; i++) {
        std::string what;
        int status = read_one(&what);
        if (status == NB_END)
            break;
        got.push_back(status_name(status) + " " + what);
    }
    return got;
}

// Where a stream comes from: a file opened by name, or a pipe.
FILE *open_source(const std::string &data, bool pipe, const std::string &path)
{
    // For a file, data is written to path, the stream closed, and the same path opened again for
    // reading. Every call therefore gives a new FILE over a truncated and rewritten file.
    if (pipe)
        return pipe_with(data);
    FILE *fp = fopen(path.c_str(), "w");
    fputs(data.c_str(), fp);
    fclose(fp);
    return fopen(path.c_str(), "r");
}

// A record read to the end of one stream, or left in its middle, then
// closed, reads the next stream from its start: often the very same FILE
// address comes back from fopen, and must not be taken for the old stream.
TEST(Reuse, OneRecordAcrossStreams)
{
    // One record per format serves every format's 8 runs. fastx is initialized with stdin, but all
    // reads go to other streams. The read lambdas take fields after every status, including
    // NB_END, so those fields must stay non-NULL strings.
    nb_fastx_t fastx = {};
    nb_fasta_t fasta = {};
    nb_gff3_t gff3;
    nb_vcf_t vcf;
    nb_fastx_init(&fastx, stdin);
    nb_gff3_init(&gff3);
    nb_vcf_init(&vcf);
    struct Format {
        const char *name;
        std::string data;
        std::function<int(FILE *, std::string *)> read;
    } formats[] = {
        {"FASTA", ">a\nAC\n>b\nG\n",
         [&](FILE *fp, std::string *what) {
             int status = nb_fasta_read(&fasta, fp);
             *what = std::string(fasta.desc) + fasta.seq;
             return status;
         }},
        {"FASTQ", "@a\nAC\n+\nII\n@b\nG\n+\nI\n",
         [&](FILE *fp, std::string *what) {
             int status = nb_fastx_read(&fastx, fp);
             *what = std::string(nb_fastx_desc(&fastx)) + nb_fastx_seq(&fastx);
             return status;
         }},
        {"GFF3", "c\ts\tgene\t1\t5\t.\t+\t.\tID=a\n###\nc\ts\tmRNA\t2\t3\t.\t+\t.\tID=b",
         [&](FILE *fp, std::string *what) {
             int status = nb_gff3_read(&gff3, fp, 4095);
             *what = std::string(gff3.type) + std::to_string(gff3.start);
             return status;
         }},
        {"VCF", "1\t5\t.\tA\tC\t.\t.\t.\n2\t7\t.\tG\tT\t.\t.\t.\n",
         [&](FILE *fp, std::string *what) {
             int status = nb_vcf_read_ss_call(&vcf, fp, 4095);
             *what = std::string(vcf.chrom) + ":" + std::to_string(vcf.pos);
             return status;
         }},
    };
    char dir[] = "/tmp/norbel-reuse-XXXXXX";
    // mkdtemp fills in the XXXXXX and creates a fresh directory. Every file-backed stream reuses
    // the single path inside it.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/input";
    for (auto &f : formats) {
        Input whole(f.data);
        // The expected list comes from reading a private copy to its end. At least two records are
        // needed, so that "first left" really closes a stream in its middle.
        Strings expected = read_to_end([&](std::string *what) { return f.read(whole, what); });
        ASSERT_GE(expected.size(), 2u) << f.name;
        // 2 × 2 × 2 = 8 runs per format: each kind of first and second stream, with the first
        // either read to its end or left after one record.
        for (bool first_pipe : {false, true})
            for (bool second_pipe : {false, true})
                for (bool read_all_first : {false, true}) {
                    std::string how = std::string(f.name) + (first_pipe ? " pipe" : " file") +
                                      (second_pipe ? " then pipe" : " then file") +
                                      (read_all_first ? ", first read to its end" : ", first left");
                    FILE *first = open_source(f.data, first_pipe, path);
                    std::string what;
                    if (read_all_first)
                        EXPECT_EQ(read_to_end([&](std::string *w) { return f.read(first, w); }),
                                  expected) << how;
                    else
                        EXPECT_EQ(f.read(first, &what), NB_RECORD) << how;
                    fclose(first);
                    // fopen may return the same FILE address as the stream just closed. The second
                    // stream must still yield the full expected list from its start, and then the
                    // end again.
                    FILE *second = open_source(f.data, second_pipe, path);
                    EXPECT_EQ(read_to_end([&](std::string *w) { return f.read(second, w); }),
                              expected) << how;
                    EXPECT_EQ(f.read(second, &what), NB_END) << how << ": the end again";
                    fclose(second);
                }
    }
    // Removes the single input file and then the directory, which must be empty for rmdir.
    unlink(path.c_str());
    rmdir(dir);
    nb_fastx_free(&fastx);
    nb_fasta_free(&fasta);
    nb_gff3_free(&gff3);
    nb_vcf_free(&vcf);
}

// ---- where and why a read failed -------------------------------------------

// The first error of reading the input to its end, as "line N: cause", and
// the records read, as a check that counting goes on past errors.
struct Fault {
    // first_error holds "line N: cause" for the first failed read, or is empty when every read is
    // a record.
    const char *name;
    std::string input;
    std::string first_error;
};

template <typename Record, typename Read>
std::string first_error(Record *rec, FILE *fp, Read read)
{
    // After every record, where.error_line must be 0 and where.cause empty, so error details never
    // linger into a good read. Only the first error is formatted, but reading goes on to the end
    // (at most 50 calls) so that later reads are checked too. It works for any record type with a
    // where member.
    std::string first;
    for (int i = 0; i < 50; i++) {
        int status = read(rec, fp);
        if (status == NB_END)
            break;
        if (status == NB_RECORD) {
            EXPECT_EQ(rec->where.error_line, 0u);
            EXPECT_STREQ(rec->where.cause, "");
        } else if (first.empty()) {
            first = "line " + std::to_string(rec->where.error_line) + ": " + rec->where.cause;
        }
    }
    return first;
}

TEST(Where, FastxErrorsNameTheLineAndCause)
{
    const Fault faults[] = {
        {"quality short", "@a\nACGT\n+\nIIII\n@b\nAAAAA\n+\nIII\n",
         "line 8: quality is 3 characters, sequence 5"},
        {"quality long", "@a\nAC\n+\nIII\n@b\nA\n+\nI\n", "line 4: quality is 3 characters, sequence 2"},
        {"cut short", "@a\nA\n+\nI\n@b\nAC\n", "line 6: FASTQ record cut short: no '+' line"},
        {"no plus line", "@a\nAC\n@b\nA\n+\nI\n", "line 3: FASTQ record has no '+' line"},
        {"text first", "ACGT\n@a\nA\n+\nI\n", "line 1: sequence line before the first header"},
        {"NUL", "@a\nA\n+\nI\n\n>b\nAC\nA\0C\n"s, "line 8: NUL byte in line"},
        {"CRLF and blank lines counted", "\r\n\n@a\r\nAC\r\n+\r\nI\r\n",
         "line 6: quality is 1 characters, sequence 2"},
    };
    for (const Fault &f : faults)
        for (size_t buffer : {0, 3}) {
            Input in(f.input, buffer);
            nb_fastx_t rec = {};
            nb_fastx_init(&rec, in);
            EXPECT_EQ(first_error(&rec, in.get(), nb_fastx_read), f.first_error)
                << f.name << ", buffer " << buffer;
            nb_fastx_free(&rec);
        }
}

TEST(Where, FastaGff3VcfErrorsNameTheLineAndCause)
{
    const Fault fasta[] = {
        {"text first", "hello\n>a\nAC\n", "line 1: sequence line before the first header"},
        {"NUL in the third sequence line", ">a\nAC\nGG\nA\0\n>b\nA\n"s, "line 4: NUL byte in line"},
    };
    for (const Fault &f : fasta)
        for (size_t buffer : {0, 2}) {
            Input in(f.input, buffer);
            nb_fasta_t rec = {};
            EXPECT_EQ(first_error(&rec, in.get(), nb_fasta_read), f.first_error) << f.name;
            nb_fasta_free(&rec);
        }

    // The readers take a third argument, so these lambdas fit them to first_error's two-argument
    // call.
    auto gff3_read = [](nb_gff3_t *rec, FILE *fp) { return nb_gff3_read(rec, fp, 4095); };
    const std::string ok = "c\ts\tgene\t1\t5\t.\t+\t.\tID=a\n";
    const Fault gff3[] = {
        {"eight columns", ok + "c\ts\tgene\t1\t5\t.\t+\t.\n", "line 2: 8 tab-separated columns, not nine"},
        {"start not a number", "#c\n\n" + ok + "c\ts\tgene\tx\t5\t.\t+\t.\t.\n",
         "line 4: start is not a number"},
        {"end not a number", "c\ts\tgene\t1\t5e\t.\t+\t.\t.\n", "line 1: end is not a number"},
        {"start 0", ok + "c\ts\tgene\t0\t5\t.\t+\t.\t.\n", "line 2: start is below 1"},
        {"end before start", "c\ts\tgene\t10\t8\t.\t+\t.\t.\n", "line 1: end is before start"},
        {"empty feature is fine", "c\ts\tgene\t10\t9\t.\t+\t.\t.\n", ""},
    };
    for (const Fault &f : gff3)
        for (size_t buffer : {0, 3}) {
            Input in(f.input, buffer);
            nb_gff3_t rec;
            nb_gff3_init(&rec);
            EXPECT_EQ(first_error(&rec, in.get(), gff3_read), f.first_error) << f.name;
            nb_gff3_free(&rec);
        }

    auto vcf_read = [](nb_vcf_t *rec, FILE *fp) { return nb_vcf_read_ss_call(rec, fp, 4095); };
    const Fault vcf[] = {
        {"seven columns", "#CHROM\n1\t5\t.\tA\tC\t.\t.\n", "line 2: 7 tab-separated columns, not at least eight"},
        {"POS not a number", "1\t5\t.\tA\tC\t.\t.\t.\n\n1\tx\t.\tA\tC\t.\t.\t.\n", "line 3: POS is not a number"},
    };
    for (const Fault &f : vcf)
        for (size_t buffer : {0, 3}) {
            Input in(f.input, buffer);
            nb_vcf_t rec;
            nb_vcf_init(&rec);
            EXPECT_EQ(first_error(&rec, in.get(), vcf_read), f.first_error) << f.name;
            nb_vcf_free(&rec);
        }
}

// A first line that is malformed for the reader and begins with '@' as a
// FASTQ header does: the cause adds what the input looks like.  Not for a
// SAM header line ("@HD" and a tab), a later line, or the FASTQ reader.
TEST(Where, FirstLineLikeFastqIsNamed)
{
    const std::string hint = "; the input looks like FASTQ";
    const std::string fastq = "@r1 x\nACGT\n+\nIIII\n";
    auto gff3_read = [](nb_gff3_t *rec, FILE *fp) { return nb_gff3_read(rec, fp, 4095); };
    auto vcf_read = [](nb_vcf_t *rec, FILE *fp) { return nb_vcf_read_ss_call(rec, fp, 4095); };
    for (size_t buffer : {0, 2}) {
        // SCOPED_TRACE attaches the buffer size to every failure inside this loop body.
        SCOPED_TRACE(buffer);
        {
            Input in(fastq, buffer);
            nb_fasta_t rec = {};
            EXPECT_EQ(first_error(&rec, in.get(), nb_fasta_read),
                      "line 1: sequence line before the first header" + hint);
            nb_fasta_free(&rec);
        }
        const Fault gff3[] = {
            {"FASTQ", fastq, "line 1: 1 tab-separated columns, not nine" + hint},
            {"SAM", "@HD\tVN:1.6\n", "line 1: 2 tab-separated columns, not nine"},
            {"second line", "#c\n@r1\n", "line 2: 1 tab-separated columns, not nine"},
        };
        for (const Fault &f : gff3) {
            Input in(f.input, buffer);
            nb_gff3_t rec;
            nb_gff3_init(&rec);
            EXPECT_EQ(first_error(&rec, in.get(), gff3_read), f.first_error) << f.name;
            nb_gff3_free(&rec);
        }
        {
            Input in(fastq, buffer);
            nb_vcf_t rec;
            nb_vcf_init(&rec);
            EXPECT_EQ(first_error(&rec, in.get(), vcf_read),
                      "line 1: 1 tab-separated columns, not at least eight" + hint);
            nb_vcf_free(&rec);
        }
        {
            // The FASTQ reader's own error on an '@' line carries no hint.
            Input in("@r1\0\nA\n+\nI\n"s, buffer);
            nb_fastx_t rec = {};
            nb_fastx_init(&rec, in.get());
            EXPECT_EQ(first_error(&rec, in.get(), nb_fastx_read), "line 1: NUL byte in line");
            nb_fastx_free(&rec);
        }
    }
}

// The header readers count what they consume, so a later error names the
// line of the file; a failing stream's cause is its error text.
TEST(Where, HeadersCountedAndStreamFailures)
{
    Input gff("##gff-version 3\n#c\nc\ts\tgene\t1\t5\t.\t+\t.\n");
    nb_gff3_t g;
    nb_gff3_init(&g);
    EXPECT_EQ(nb_gff3_read_header(&g, gff), 2);
    EXPECT_EQ(nb_gff3_read(&g, gff, 4095), NB_ERR_FORMAT);
    EXPECT_EQ(g.where.error_line, 3u);
    nb_gff3_free(&g);

    Input vcf("##a\n##b\n#CHROM\n1\tx\t.\tA\tC\t.\t.\t.\n");
    nb_vcf_t v;
    nb_vcf_init(&v);
    FILE *header = nb_vcf_read_header(&v, vcf);
    ASSERT_NE(header, nullptr);
    fclose(header);
    EXPECT_EQ(nb_vcf_read_ss_call(&v, vcf, 4095), NB_ERR_FORMAT);
    EXPECT_EQ(v.where.error_line, 4u);
    nb_vcf_free(&v);

    FailingSource source{">a\nACGT\n>b\nAC"};
    FILE *fp = failing_stream(&source);
    nb_fasta_t rec = {};
    ASSERT_EQ(nb_fasta_read(&rec, fp), NB_RECORD);
    EXPECT_EQ(nb_fasta_read(&rec, fp), NB_ERR_IO);
    // Lines: ">a" 1, "ACGT" 2, ">b" 3, and the unfinished "AC" 4, where the stream failed. The
    // cause is strerror of the source's errno.
    EXPECT_EQ(rec.where.error_line, 4u);
    EXPECT_STREQ(rec.where.cause, strerror(EBADMSG));
    EXPECT_EQ(nb_fasta_read(&rec, fp), NB_END);
    EXPECT_EQ(rec.where.line, 0u) << "counting starts again for the next stream";
    nb_fasta_free(&rec);
    fclose(fp);
}

// A file of something else is turned away at its first line, without being
// read: a FASTA reader over gigabytes of bases with no header must not hold
// them.  Reading on passes over the text to the next record.
TEST(Where, TextBeforeTheFirstHeaderIsNotRead)
{
    std::string bases(1 << 20, 'A');
    // The first read must turn away the 1048576 bases without consuming or keeping them. The next
    // read then passes over that text and reads >a. where.line is 3 after the read: bases 1, >a 2,
    // AC 3.
    Input in(bases + "\n>a\nAC\n");
    nb_fastx_t rec = {};
    nb_fastx_init(&rec, in);
    EXPECT_EQ(nb_fastx_read(&rec, in), NB_ERR_FORMAT);
    EXPECT_EQ(ftello(in), 0) << "nothing consumed";
    EXPECT_EQ(rec.desc.cap < 4096, true) << "nothing kept";
    EXPECT_EQ(nb_fastx_read(&rec, in), NB_RECORD);
    EXPECT_STREQ(nb_fastx_seq(&rec), "AC");
    EXPECT_EQ(rec.where.line, 3u);
    nb_fastx_free(&rec);
}

// ---- a sequence handed on piece by piece -----------------------------------

TEST(Streamed, SequenceGoesToTheSink)
{
    // A long line of 300000 bases makes the sink receive many pieces. A CR at a line end is
    // dropped, but one inside a line is kept as a base. After a format error the sink has already
    // received the bases read so far, as with ACG when the quality is too short.
    std::string long_line(300000, 'C');
    const Case cases[] = {
        {"FASTA over lines and buffers", ">a x\nAC\r\nGT\n>b\n\n>c\n" + long_line + "\nT",
         {"rec 1|>a x|4|ACGT", "rec 1|>b|0|", "rec 1|>c|300001|" + long_line + "T"}},
        {"FASTQ, quality measured", "@q\nAC\nG\n+\nII\nI\n@r\nA\n+\nI\r\n",
         {"rec 2|@q|3|ACG", "rec 2|@r|1|A"}},
        {"quality wrong", "@q\nACG\n+\nII\n", {"format|@q|3|ACG"}},
        {"CR inside a line kept", ">a\nA\rC\n", {"rec 1|>a|3|A\rC"}},
    };
    for (const Case &c : cases)
        for (size_t buffer : {0, 2, 5}) {
            Input in(c.input, buffer);
            nb_fastx_t rec = {};
            nb_fastx_init(&rec, in);
            Strings got;
            std::string seq;
            // A captureless lambda that appends each piece to the std::string passed as context.
            auto sink = [](void *context, const char *bases, size_t n) {
                static_cast<std::string *>(context)->append(bases, n);
            };
            for (int i = 0; i < 10; i++) {
                // Cleared before each read so that seq holds only this record's bases.
                seq.clear();
                int status = nb_fastx_read_streamed(&rec, in, sink, &seq);
                if (status == NB_END)
                    break;
                // Streamed reads leave the stored sequence and quality empty; only the length and
                // the sink carry the bases.
                EXPECT_STREQ(nb_fastx_seq(&rec), "");
                EXPECT_STREQ(nb_fastx_qual(&rec), "");
                char fields[64];
                // The format number appears only for records, so an error row reads like
                // "format|@q|3|ACG".
                snprintf(fields, sizeof fields, status == NB_RECORD ? " %d|" : "|", rec.format);
                got.push_back(status_name(status) + fields + nb_fastx_desc(&rec) + "|" +
                              std::to_string(nb_fastx_seq_len(&rec)) + "|" + seq);
            }
            EXPECT_EQ(got, c.expected) << c.name << ", buffer " << buffer;
            nb_fastx_free(&rec);
        }
}

// The streamed read that keeps quality: the sequence goes to the sink, a
// FASTQ record's quality stays in the record, a FASTA record has none.
TEST(Streamed, QualityKeptOnRequest)
{
    for (size_t buffer : {0, 2, 5}) {
        // The FASTA record >f has no quality, so qual is empty; @e has an empty sequence and
        // quality. The 3-character quality "I#" plus "I" matches the 3 bases ACG.
        Input in("@q\nAC\nG\n+\nI#\nI\n>f\nACGT\n@r\nA\n+\n!\n@e\n\n+\n\n", buffer);
        nb_fastx_t rec = {};
        nb_fastx_init(&rec, in);
        Strings got;
        std::string seq;
        auto sink = [](void *context, const char *bases, size_t n) {
            static_cast<std::string *>(context)->append(bases, n);
        };
        int status;
        // The comma operator clears seq before every call, including the one that reports the end.
        while (seq.clear(), (status = nb_fastx_read_streamed_qual(&rec, in, sink, &seq)) ==
                               NB_RECORD) {
            EXPECT_STREQ(nb_fastx_seq(&rec), "");
            got.push_back(std::string(nb_fastx_desc(&rec)) + "|" + seq + "|" +
                          nb_fastx_qual(&rec) + "|" + std::to_string(nb_fastx_seq_len(&rec)));
        }
        EXPECT_EQ(status, NB_END);
        EXPECT_EQ(got, (Strings{"@q|ACG|I#I|3", ">f|ACGT||4", "@r|A|!|1", "@e|||0"}))
            << "buffer " << buffer;
        nb_fastx_free(&rec);
    }
}

// The FASTA-only streamed read gives what nb_fasta_read gives, the sequence
// going to the sink (or only measured); '@' begins no record.
TEST(Streamed, FastaSequenceGoesToTheSink)
{
    // The widths cycle through 7 values summing to 444. Over 1500 lines that is 214 full cycles
    // plus widths 1 and 60, for 95077 bases. Every 11th line ends in CRLF, and each line's bases
    // are rotated so that a dropped or repeated piece changes the text.
    std::string long_line(300000, 'G');
    // Lines of widths about the 64-byte blocks the sink is fed through,
    // over several of the blocks it gathers: nothing lost or doubled.
    std::string many_lines, many_bases;
    for (int i = 0; i < 1500; i++) {
        const int widths[] = {1, 60, 61, 63, 64, 65, 130};
        std::string line;
        for (int k = 0; k < widths[i % 7]; k++)
            line += "ACGTN"[(i + k) % 5];
        many_lines += line + (i % 11 == 0 ? "\r\n" : "\n");
        many_bases += line;
    }
    // After a line starting with '>', '@' is plain sequence, so "@q" and "AC" join into 4 bases.
    // On a format error only desc is described, as ">a|".
    const Case cases[] = {
        {"lines of many widths", ">m\n" + many_lines + ">n\nA\n",
         {"rec >m|" + std::to_string(many_bases.size()) + "|" + many_bases, "rec >n|1|A"}},
        {"over lines and buffers", ">a x\nAC\r\nGT\n\n>b\n>c\n" + long_line + "\nT",
         {"rec >a x|4|ACGT", "rec >b|0|", "rec >c|300001|" + long_line + "T"}},
        {"'@' is sequence", ">a\n@q\nAC\n", {"rec >a|4|@qAC"}},
        {"CR inside a line kept", ">a\nA\rC\n", {"rec >a|3|A\rC"}},
        // After an error only the header is looked at: the sink may have
        // seen part of the faulty record.
        {"NUL in the third line", ">a\nAC\nGG\nA\0\n>b\nT\n"s, {"format >a|", "rec >b|1|T"}},
        {"text first", "AC\n>a\nT\n", {"format |", "rec >a|1|T"}},
    };
    for (const Case &c : cases)
        for (size_t buffer : {0, 2, 5})
            for (bool measure_only : {false, true}) {
                Input in(c.input, buffer);
                nb_fasta_t rec;
                // The 0xa5 fill makes any field that nb_fasta_init leaves unset show up as
                // garbage.
                memset(&rec, 0xa5, sizeof rec);
                nb_fasta_init(&rec);
                std::string seq;
                auto sink = [](void *context, const char *bases, size_t n) {
                    static_cast<std::string *>(context)->append(bases, n);
                };
                Strings got = read_all([&](std::string *what) {
                    seq.clear();
                    // With a NULL sink and context, the read only counts bases into streamed_len.
                    int status = measure_only ? nb_fasta_read_streamed(&rec, in, nullptr, nullptr)
                                              : nb_fasta_read_streamed(&rec, in, sink, &seq);
                    EXPECT_STREQ(rec.seq, "");
                    if (status == NB_RECORD)
                        *what = std::string(rec.desc) + "|" + std::to_string(rec.streamed_len) +
                                "|" + (measure_only ? "" : seq);
                    else if (status != NB_END)
                        *what = std::string(rec.desc) + "|";
                    return status;
                });
                Strings expected = c.expected;
                if (measure_only)
                    for (std::string &e : expected)
                        e.resize(e.rfind('|') + 1);  // the length stays
                EXPECT_EQ(got, expected) << c.name << ", buffer " << buffer;
                nb_fasta_free(&rec);
            }
}

// The header stream lives in memory: it reads, appends, and seeks as the
// callers use it, with no temporary file.
TEST(Vcf, HeaderStreamInMemory)
{
    Input in("##a=1\n##b=2\n#CHROM\n");
    FILE *header = nb_vcf_skip_header(in);
    ASSERT_NE(header, nullptr);
    // fileno gives -1 for a stream with no file descriptor behind it.
    EXPECT_EQ(fileno(header), -1) << "no file behind it";
    EXPECT_EQ(read_string(header), "##a=1\n##b=2\n");
    off_t end = ftello(header);
    // "##a=1\n##b=2\n" is 12 bytes, and the read left the header stream at its end.
    EXPECT_EQ(end, 12);
    std::string calls(100000, 'x');
    EXPECT_EQ(fputs(calls.c_str(), header), 1);
    // 100000 bytes are appended, and after seeking back to offset 12 they are read back intact.
    ASSERT_EQ(fseeko(header, end, SEEK_SET), 0);
    EXPECT_EQ(read_string(header), calls);
    fclose(header);

    // A byte-order mark before the header, and blank lines among its lines,
    // do not end it early: the column-heading line stays next in the input.
    for (const char *text : {"\xEF\xBB\xBF##a=1\n\n##b=2\n#CHROM\n", "##a=1\n\r\n##b=2\n#CHROM\n"}) {
        Input marked(text);
        header = nb_vcf_skip_header(marked);
        ASSERT_NE(header, nullptr);
        std::string lines = read_string(header);
        // Either form is accepted: the blank line kept with or without its CR. Neither form
        // includes the leading byte-order mark.
        EXPECT_TRUE(lines == "##a=1\n\n##b=2\n" || lines == "##a=1\n\r\n##b=2\n") << lines;
        EXPECT_EQ(read_string(marked), "#CHROM\n");
        fclose(header);
    }

    // No header lines at all: an empty stream that still reads and grows.
    for (const char *text : {"", "#CHROM\n"}) {
        Input bare(text);
        header = nb_vcf_skip_header(bare);
        ASSERT_NE(header, nullptr) << text;
        EXPECT_EQ(read_string(header), "") << text;
        EXPECT_EQ(fputs("x", header), 1);
        rewind(header);
        EXPECT_EQ(read_string(header), "x");
        fclose(header);
    }
}

// ---- GFF3 and BED ------------------------------------------------------

std::string show(const char *text)
{
    // A NULL field is shown as "(null)", so an attribute that is absent is told apart from an
    // empty one, and no std::string is built from a null pointer.
    return text ? text : "(null)";
}

Strings read_gff3(FILE *fp)
{
    // Each record becomes its nine columns joined by '|', then the ID, Name and Parent values
    // taken from the attributes.
    nb_gff3_t rec;
    memset(&rec, 0xa5, sizeof rec);
    nb_gff3_init(&rec);
    Strings got = read_all([&](std::string *what) {
        int status = nb_gff3_read(&rec, fp, 4095);
        if (status == NB_RECORD)
            *what = show(rec.seqid) + "|" + show(rec.source) + "|" + show(rec.type) + "|" +
                    std::to_string(rec.start) + "|" + std::to_string(rec.end) + "|" +
                    show(rec.score) + "|" + show(rec.strand) + "|" + show(rec.phase) + "|" +
                    show(rec.attributes) + "|" + show(rec.feature_id) + "|" +
                    show(rec.feature_name) + "|" + show(rec.feature_parent);
        return status;
    });
    nb_gff3_free(&rec);
    return got;
}

TEST(Gff3, Records)
{
    const std::string gene = "chr1\tsrc\tgene\t10\t200\t.\t+\t.\tID=gene:G1;Name=abc-201\n";
    // The "###" line reads as a record with empty columns, type "###" and positions 0. Keys count
    // only at the start of an attribute, and a space after ';' is allowed. The first ID wins.
    // "ID=" gives an empty ID, while "Name" with no '=' gives none. After "##FASTA" nothing more
    // is read. A start or end that is not a plain number is a format error, including a 20-digit
    // value.
    const Case cases[] = {
        {"empty input", "", {}},
        {"features, comments, blank lines, ###",
         "##gff-version 3\n#note\n\n" + gene +
             "chr1\tsrc\tmRNA\t10\t150\t0.5\t-\t0\tParent=gene:G1; ID=t1;Name=x\n###\n",
         {"rec chr1|src|gene|10|200|.|+|.|ID=gene:G1;Name=abc-201|gene:G1|abc-201|(null)",
          "rec chr1|src|mRNA|10|150|0.5|-|0|Parent=gene:G1; ID=t1;Name=x|t1|x|gene:G1",
          "rec ||###|0|0|||||(null)|(null)|(null)"}},
        {"keys only at the start of an attribute",
         "c\ts\tt\t1\t2\t.\t.\t.\tmyID=no;XName=no;ID=yes;ID=second\n",
         {"rec c|s|t|1|2|.|.|.|myID=no;XName=no;ID=yes;ID=second|yes|(null)|(null)"}},
        {"no attributes, empty value",
         "c\ts\tt\t1\t2\t.\t.\t.\t.\nc\ts\tt\t3\t4\t.\t.\t.\tID=;Name\n",
         {"rec c|s|t|1|2|.|.|.|.|(null)|(null)|(null)",
          "rec c|s|t|3|4|.|.|.|ID=;Name||(null)|(null)"}},
        {"CRLF", "c\ts\tt\t1\t2\t.\t.\t.\tID=a\r\n", {"rec c|s|t|1|2|.|.|.|ID=a|a|(null)|(null)"}},
        {"##FASTA ends the annotation", gene + "##FASTA\n>chr1\nACGT\n" + gene,
         {"rec chr1|src|gene|10|200|.|+|.|ID=gene:G1;Name=abc-201|gene:G1|abc-201|(null)"}},
        {"eight columns", "c\ts\tt\t1\t2\t.\t.\t.\n" + gene,
         {"format", "rec chr1|src|gene|10|200|.|+|.|ID=gene:G1;Name=abc-201|gene:G1|abc-201|(null)"}},
        {"non-numeric start and end",
         "c\ts\tt\tabc\t2\t.\t.\t.\t.\nc\ts\tt\t1\t12a\t.\t.\t.\t.\nc\ts\tt\t\t2\t.\t.\t.\t.\n"
         "c\ts\tt\t-1\t2\t.\t.\t.\t.\nc\ts\tt\t1\t99999999999999999999\t.\t.\t.\t.\n",
         {"format", "format", "format", "format", "format"}},
        {"NUL in a line", "c\ts\tt\t1\t2\t.\t.\t.\tID=a\0b\n"s + gene,
         {"format", "rec chr1|src|gene|10|200|.|+|.|ID=gene:G1;Name=abc-201|gene:G1|abc-201|(null)"}},
    };
    for (const Case &c : cases)
        for (size_t buffer : {0, 4}) {
            Input in(c.input, buffer);
            EXPECT_EQ(read_gff3(in), c.expected) << c.name << ", buffer " << buffer;
        }
}

TEST(Gff3, LongAttributes)
{
    std::string name(1 << 20, 'n');
    Input in("c\ts\tgene\t1\t9\t.\t+\t.\tID=g;Name=" + name + ";Parent=p\n");
    nb_gff3_t rec;
    nb_gff3_init(&rec);
    ASSERT_EQ(nb_gff3_read(&rec, in, 4095), NB_RECORD);
    EXPECT_EQ(show(rec.feature_name), name);
    EXPECT_STREQ(rec.feature_parent, "p");
    // "ID=g;Name=" is 10 bytes and ";Parent=p" is 9, so the attributes are the name plus 19 bytes.
    EXPECT_EQ(strlen(rec.attributes), name.size() + 19);
    nb_gff3_free(&rec);
}

TEST(Gff3, SkipHeader)
{
    // Each row gives the number of header lines nb_gff3_skip_header must report and the text it
    // must leave unread. "###" and "##FASTA" end the header without being consumed. Even a 1-byte
    // stdio buffer must give the same result.
    struct {
        const char *name;
        std::string input;
        int lines;
        std::string rest;
    } cases[] = {
        {"empty", "", 0, ""},
        {"header then feature", "##gff-version 3\n#c\n##x\nchr1\n", 3, "chr1\n"},
        {"stops before ###", "##gff-version 3\n###\n#c\n", 1, "###\n#c\n"},
        {"stops before ##FASTA", "#a\n#b\n##FASTA\n>s\n", 2, "##FASTA\n>s\n"},
        {"short comment lines", "#\n##\n#\nx", 3, "x"},
        {"header without a final newline", "##gff-version 3", 1, ""},
    };
    for (const auto &c : cases)
        for (size_t buffer : {0, 1, 2, 5}) {
            Input in(c.input, buffer);
            EXPECT_EQ(nb_gff3_skip_header(in), c.lines) << c.name << ", buffer " << buffer;
            EXPECT_EQ(read_string(in), c.rest) << c.name << ", buffer " << buffer;
        }

    FILE *fp = pipe_with("##gff-version 3\n##FASTA\n>s\n");
    // On a pipe too, "##FASTA" is left unread, so the following reads report only the end.
    EXPECT_EQ(nb_gff3_skip_header(fp), 1);
    nb_gff3_t rec;
    nb_gff3_init(&rec);
    EXPECT_EQ(nb_gff3_read(&rec, fp, 4095), NB_END);
    EXPECT_EQ(nb_gff3_read(&rec, fp, 4095), NB_END);
    nb_gff3_free(&rec);
    fclose(fp);
}

std::string bed_line(const nb_bed_t &bed)
{
    // Writes the BED record to a fresh temporary file, which must succeed with 0, and returns what
    // was written.
    Input out("");
    EXPECT_EQ(nb_bed_write(&bed, out, 255), 0);
    rewind(out);
    return read_string(out);
}

TEST(Bed, FromGff3)
{
    Input in("c1\tsrc\tgene\t1\t200\t7.5\t-\t.\tID=g1;Name=n\n###\n"
             "c2\tsrc\texon\t5\t9\t.\t+\t2\tParent=g1\n");
    nb_gff3_t rec;
    nb_gff3_init(&rec);
    nb_bed_t bed = NB_BED_INIT;
    // NB_BED_INIT writes nothing at all.
    EXPECT_EQ(bed_line(bed), "") << "the initial record writes nothing";

    ASSERT_EQ(nb_gff3_read(&rec, in, 4095), NB_RECORD);
    // GFF3 start 1 becomes chrom_start 0 and the end stays 200. The name comes from ID, the score
    // and strand from their columns, then source, type, phase and attributes follow. chrom points
    // into rec, so bed is valid only until rec reads again.
    EXPECT_EQ(nb_gff3_to_bed(&rec, &bed), 0);
    EXPECT_EQ(bed.chrom, rec.seqid) << "borrowed, not copied";
    EXPECT_EQ(bed.chrom_start, 0);
    EXPECT_EQ(bed.chrom_end, 200);
    EXPECT_EQ(bed_line(bed), "c1\t0\t200\tg1\t7.5\t-\tsrc\tgene\t.\tID=g1;Name=n\n");

    ASSERT_EQ(nb_gff3_read(&rec, in, 4095), NB_RECORD);
    // The "###" line clears chrom and gives strand ".", and nothing is written.
    nb_gff3_to_bed(&rec, &bed);
    EXPECT_EQ(bed.chrom, nullptr);
    EXPECT_STREQ(bed.strand, ".");
    EXPECT_EQ(bed_line(bed), "") << "### is not a feature";

    ASSERT_EQ(nb_gff3_read(&rec, in, 4095), NB_RECORD);
    nb_gff3_to_bed(&rec, &bed);
    // Start 5 becomes 4. With no ID the name is ".", and the score "." is carried over.
    EXPECT_EQ(bed_line(bed), "c2\t4\t9\t.\t.\t+\tsrc\texon\t2\tParent=g1\n");
    nb_gff3_free(&rec);
}

// Positions are written by hand and the line in one piece when it fits:
// the extremes of a position and a line past the room must come out as
// printf would write them.
TEST(Bed, WrittenAsPrintfWould)
{
    // The long attributes make a 5010-byte value, and want's 8192 bytes hold the whole expected
    // line. The rows cover zero, both int64 extremes and a negative start, each compared with
    // snprintf's PRId64 output. Fields left at their initial values are written as ".".
    const std::string long_attributes = "ID=x;Note=" + std::string(5000, 'a');
    const struct {
        int64_t start, end;
        const char *attributes;
    } cases[] = {
        {0, 0, "."},
        {9, 10, "ID=a"},
        {INT64_MAX - 1, INT64_MAX, "ID=big"},
        {-1, INT64_MIN, "set by a caller"},
        {1234567890123, 98765432109876, long_attributes.c_str()},
    };
    for (const auto &c : cases) {
        nb_bed_t bed = NB_BED_INIT;
        bed.chrom = const_cast<char *>("chr1");
        bed.chrom_start = c.start;
        bed.chrom_end = c.end;
        bed.attributes = const_cast<char *>(c.attributes);
        char want[8192];
        snprintf(want, sizeof want, "chr1\t%" PRId64 "\t%" PRId64 "\t.\t.\t.\t.\t.\t.\t%s\n",
                 c.start, c.end, c.attributes);
        EXPECT_EQ(bed_line(bed), want) << c.start;
    }
}

// ---- VCF ---------------------------------------------------------------

TEST(Vcf, HeaderStream)
{
    // The CRLF in the first header line must reach the header stream byte for byte.
    const std::string header = "##fileformat=VCFv4.2\r\n##INFO=<ID=DP>\n";
    const std::string rest = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n1\t5\t.\tA\tC\t.\t.\t.\n";
    for (size_t buffer : {0, 1, 3}) {
        Input in(header + rest, buffer);
        FILE *hs = nb_vcf_skip_header(in);
        ASSERT_NE(hs, nullptr);
        EXPECT_EQ(read_string(hs), header);
        EXPECT_EQ(read_string(in), rest) << "the column heading stays unread";
        fclose(hs);
    }

    // As call-thinner uses it: read to its end, append, seek back, read.
    FILE *fp = pipe_with(header + rest);
    FILE *hs = nb_vcf_skip_header(fp);
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(read_string(hs), header);
    int c;
    while ((c = getc(fp)) != '\n')
        ASSERT_NE(c, EOF);
    off_t calls_at = ftello(hs);
    // Header lines are copied including their CR, so the append point equals the header's byte
    // count.
    EXPECT_EQ(calls_at, static_cast<off_t>(header.size()));
    while ((c = getc(fp)) != EOF)
        putc(c, hs);
    ASSERT_EQ(fseeko(hs, calls_at, SEEK_SET), 0);
    nb_vcf_t vcf;
    nb_vcf_init(&vcf);
    ASSERT_EQ(nb_vcf_read_ss_call(&vcf, hs, 4095), NB_RECORD);
    EXPECT_STREQ(vcf.chrom, "1");
    EXPECT_EQ(vcf.pos, 5);
    EXPECT_EQ(nb_vcf_read_ss_call(&vcf, hs, 4095), NB_END);
    nb_vcf_free(&vcf);
    fclose(hs);
    fclose(fp);

    // No header, or no input at all: an empty header stream.
    for (const char *text : {"", "1\t5\t.\tA\tC\t.\t.\t.\n", "#CHROM\n"}) {
        Input in(text);
        hs = nb_vcf_skip_header(in);
        ASSERT_NE(hs, nullptr);
        EXPECT_EQ(read_string(hs), "");
        EXPECT_EQ(read_string(in), text);
        fclose(hs);
    }
}

Strings read_vcf(FILE *fp, FILE *out)
{
    // After any status but the end, chrom must be non-NULL. Each record must also be written back
    // to out without error.
    nb_vcf_t rec;
    memset(&rec, 0xa5, sizeof rec);
    nb_vcf_init(&rec);
    Strings got = read_all([&](std::string *what) {
        int status = nb_vcf_read_ss_call(&rec, fp, 4095);
        if (status != NB_END) {
            EXPECT_NE(rec.chrom, nullptr);
            *what = show(rec.chrom) + ":" + std::to_string(rec.pos);
        }
        if (status == NB_RECORD) {
            EXPECT_EQ(nb_vcf_write_ss_call(&rec, out, 4095), 0);
        }
        return status;
    });
    nb_vcf_free(&rec);
    return got;
}

TEST(Vcf, Calls)
{
    // Calls are written back exactly as read, CR included. The blank line and the "#late" comment
    // between calls are passed over. A final call with no line end is written with "\n". After a
    // format error, chrom is empty and pos 0, hence ":0".
    const std::string call = "chr2\t1234\trs1\tA\tC,G\t50\tPASS\tDP=3\tGT\t0/1";
    const struct {
        const char *name;
        std::string input;
        Strings expected;
        std::string written;
    } cases[] = {
        {"empty input", "", {}, ""},
        {"calls written back byte for byte, CR kept",
         "##h\n#CHROM\n" + call + "\n\nchr1\t7\t.\tA\tC\t.\t.\t.\r\n#late\n" + call,
         {"rec chr2:1234", "rec chr1:7", "rec chr2:1234"},
         call + "\nchr1\t7\t.\tA\tC\t.\t.\t.\r\n" + call + "\n"},
        {"seven columns", "c\t1\t.\tA\tC\t.\t.\n" + call + "\n", {"format :0", "rec chr2:1234"},
         call + "\n"},
        {"non-numeric POS", "c\tx\t.\tA\tC\t.\t.\t.\nc\t12a\t.\tA\tC\t.\t.\t.\nc\t\t.\tA\tC\t.\t.\t.\n",
         {"format :0", "format :0", "format :0"}, ""},
        {"NUL in a call", "c\t1\t.\tA\tC\t.\t.\t\0\n"s + call, {"format :0", "rec chr2:1234"},
         call + "\n"},
    };
    for (const auto &c : cases)
        for (size_t buffer : {0, 3}) {
            Input in(c.input, buffer), out("");
            EXPECT_EQ(read_vcf(in, out), c.expected) << c.name << ", buffer " << buffer;
            rewind(out);
            EXPECT_EQ(read_string(out), c.written) << c.name << ", buffer " << buffer;
        }
}

TEST(Vcf, LongCallAndInterleave)
{
    std::string info(1 << 20, 'i');
    std::string line = "chrX\t99\t.\tA\tC\t.\t.\t" + info;
    Input in(line + "\nchrY\t1\t.\tA\tC\t.\t.\t.\n");
    nb_vcf_t rec;
    nb_vcf_init(&rec);
    ASSERT_EQ(nb_vcf_read_ss_call(&rec, in, 4095), NB_RECORD);
    // line.text holds the whole 1048576-byte INFO field and the rest of the line, without its
    // newline.
    EXPECT_EQ(std::string(rec.line.text, rec.line.len), line);
    // Only the call's own newline was consumed, so the next getc sees the 'c' of "chrY".
    EXPECT_EQ(ftello(in), static_cast<off_t>(line.size() + 1));
    EXPECT_EQ(getc(in), 'c');
    nb_vcf_free(&rec);
}

// ---- codons ------------------------------------------------------------

// Runs searches, alternating start and stop when alternate is set, until -1.
Strings find_codons(FILE *fp, bool stop_first, bool alternate)
{
    // d is the number of bytes passed over between the end of the previous search and the codon.
    // The codon buffer starts as "zzz", so a search that writes nothing shows. Only -1 may end the
    // loop, and only at end of file.
    Strings got;
    bool stop = stop_first;
    for (int i = 0; i < 20; i++) {
        char codon[4] = "zzz";
        int64_t d = stop ? nb_next_stop_codon(fp, codon) : nb_next_start_codon(fp, codon);
        if (d < 0) {
            EXPECT_EQ(d, -1);
            EXPECT_TRUE(feof(fp));
            break;
        }
        got.push_back(std::to_string(d) + " " + codon);
        if (alternate)
            stop = !stop;
    }
    return got;
}

TEST(Codons, Searches)
{
    // For "AATGATATGatg": 1 byte is skipped, then "AT", then none, giving 1, 2, 0. In
    // "\nA\nTG\nATG\n" the 6 bytes before ATG include newlines, and "A\nTG" is no codon. In
    // "ATGA\nTGA" the stop search starts after ATG, so "A\n" is passed over and 2 is reported.
    const struct {
        const char *name;
        std::string input;
        bool stop, alternate;
        Strings expected;
    } cases[] = {
        {"empty input", "", false, false, {}},
        {"codon at the start", "ATGxx", false, false, {"0 ATG"}},
        {"overlapping starts", "AATGATATGatg", false, false, {"1 ATG", "2 ATG", "0 atg"}},
        {"either case, as read", "ccaTgTTcAtG", false, false, {"2 aTg", "3 AtG"}},
        {"newlines count and break codons", "\nA\nTG\nATG\n", false, false, {"6 ATG"}},
        {"no start codon", "ACGTTTAAGTG\n", false, false, {}},
        {"stops", "ccTAAtagTGAtga", true, false, {"2 TAA", "0 tag", "0 TGA", "0 tga"}},
        {"stop overlaps", "TTAATGTAG", true, false, {"1 TAA", "2 TAG"}},
        {"TGA after TG", "TGTGATAGA", true, false, {"2 TGA", "0 TAG"}},
        {"start then stop", "xATGccTAGATGTAAA", false, true, {"1 ATG", "2 TAG", "0 ATG", "0 TAA"}},
        {"start after the stop's bases", "ATGA\nTGA", false, true, {"0 ATG", "2 TGA"}},
    };
    for (const auto &c : cases)
        for (size_t buffer : {0, 1, 2}) {
            Input in(c.input, buffer);
            EXPECT_EQ(find_codons(in, c.stop, c.alternate), c.expected)
                << c.name << ", buffer " << buffer;
        }
}

TEST(Codons, StreamLeftAfterTheCodon)
{
    Input in("CCATGTTTAGG");
    char codon[4];
    // After skipping one byte the stream reads "CATGTTTAGG": one C comes before ATG, which ends at
    // offset 5.
    ASSERT_EQ(fseek(in, 1, SEEK_CUR), 0);
    EXPECT_EQ(nb_next_start_codon(in, codon), 1);
    EXPECT_EQ(ftello(in), 5);
    EXPECT_EQ(getc(in), 'T');
    // The test itself took the first T, so "TTAGG" has one T before TAG.
    EXPECT_EQ(nb_next_stop_codon(in, codon), 1);
    EXPECT_STREQ(codon, "TAG");
    EXPECT_EQ(getc(in), 'G');
    EXPECT_EQ(nb_next_start_codon(in, codon), -1);
    EXPECT_TRUE(feof(in));

    FILE *fp = pipe_with("GATGC");
    EXPECT_EQ(getc(fp), 'G');
    // The caller took G, ATG follows at distance 0, and the C after it is still unread on the
    // pipe.
    EXPECT_EQ(nb_next_start_codon(fp, codon), 0);
    EXPECT_EQ(getc(fp), 'C');
    fclose(fp);
}

// Found by fuzzing: a feature line whose type column reads "###" was
// taken for the "###" record and converted to no BED line, losing it.
TEST(Bed, FeatureTypedHashesIsStillAFeature)
{
    // The first line is a real feature whose type column is "###", while the second line is the
    // "###" line itself.
    Input in("c1\tsrc\t###\t3\t9\t.\t+\t.\tID=x\n###\n");
    nb_gff3_t rec;
    nb_gff3_init(&rec);
    nb_bed_t bed = NB_BED_INIT;
    ASSERT_EQ(nb_gff3_read(&rec, in, 4095), NB_RECORD);
    nb_gff3_to_bed(&rec, &bed);
    // Start 3 becomes 2, the name comes from ID, and the type "###" is written as is.
    EXPECT_EQ(bed_line(bed), "c1\t2\t9\tx\t.\t+\tsrc\t###\t.\tID=x\n");
    ASSERT_EQ(nb_gff3_read(&rec, in, 4095), NB_RECORD);
    nb_gff3_to_bed(&rec, &bed);
    EXPECT_EQ(bed_line(bed), "");
    nb_gff3_free(&rec);
}

// The minus strand's bases: every IUPAC code to its complement in its
// own case, everything else as it was, read from the back.
TEST(ReverseComplement, Table)
{
    const struct {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"A", "T"},
        {"ACGT", "ACGT"},
        {"AACCGT", "ACGGTT"},
        {"ACGTRYKMBVDHSWNU", "ANWSDHBVKMRYACGT"},
        {"acgtrykmbvdhswnu", "anwsdhbvkmryacgt"},
        {"aCgT", "AcGt"},
        // Gaps, stops, other letters, line ends and high bytes stay.
        {"-.*XZEFIJLOPQ\r\n\xff", "\xff\n\rQPOLJIFEZX*.-"},
    };
    for (const auto &row : rows) {
        // Prefilled with '?', so any byte nb_reverse_complement leaves unwritten shows. The call
        // takes the destination, the source and the length.
        std::string out(row.in.size(), '?');
        // For "AACCGT" the complement is "TTGGCA", read from the back as "ACGGTT". "ACGT" is its
        // own reverse complement, and U becomes A.
        nb_reverse_complement(out.data(), row.in.data(), row.in.size());
        EXPECT_EQ(out, row.out) << row.in;
    }
}

} // namespace
