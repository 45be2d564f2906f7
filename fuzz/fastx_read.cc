// nb_fastx_read over any bytes, and nb_fastx_write back: a record written
// out reads back as the same record.  nb_fastx_read_streamed reads the same
// bytes alongside, handing the sequence to a sink, and must agree read by
// read on the status, the description and the sequence.
#include "fuzz_input.h"

namespace {

// Compares by stored length rather than strlen, so two texts differing only after an embedded NUL
// still count as different.
bool same_text(const nb_text_t &a, const nb_text_t &b)
{
    return a.len == b.len && memcmp(a.text, b.text, a.len) == 0;
}

// A "\r" that ends a field is dropped when the written line is read again
// (a CR before the newline is a line end), so such records do not round
// trip by design.
bool ends_in_cr(const nb_text_t &t)
{
    return t.len > 0 && t.text[t.len - 1] == '\r';
}

void check_round_trip(const nb_fastx_t &record)
{
    // A record with any field ending in '\r' is skipped, since reading it back would drop that
    // byte and fail the comparisons below.
    if (ends_in_cr(record.desc) || ends_in_cr(record.seq) || ends_in_cr(record.plus) ||
        ends_in_cr(record.qual))
        return;
    char *text = nullptr;
    size_t len = 0;
    // The record is written to memory; text and len describe the written bytes only once the
    // stream is closed at the fclose check below.
    FILE *out = open_memstream(&text, &len);
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(nb_fastx_write(&record, out, 0) == 0);
    FUZZ_CHECK(fclose(out) == 0);

    // Reads back exactly the len bytes written, with no file on disk.
    FILE *in = fmemopen(text, len, "r");
    FUZZ_CHECK(in != nullptr);
    nb_fastx_t again = {};
    FUZZ_CHECK(nb_fastx_init(&again, in) == 0);
    // The written text must hold exactly this one record: one NB_RECORD here, then NB_END, so
    // nothing trailing reads as a second record.
    FUZZ_CHECK(nb_fastx_read(&again, in) == NB_RECORD);
    FUZZ_CHECK(again.format == record.format);
    FUZZ_CHECK(same_text(again.desc, record.desc));
    FUZZ_CHECK(same_text(again.seq, record.seq));
    FUZZ_CHECK(same_text(again.plus, record.plus));
    FUZZ_CHECK(same_text(again.qual, record.qual));
    FUZZ_CHECK(nb_fastx_read(&again, in) == NB_END);
    nb_fastx_free(&again);
    fclose(in);
    free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Two separate streams over the same bytes let each reader advance on its own while the loop
    // compares them read by read.
    fuzz::Input input(data, size), streamed_input(data, size);
    nb_fastx_t record = {}, streamed = {};
    FUZZ_CHECK(nb_fastx_init(&record, input.stream()) == 0);
    FUZZ_CHECK(nb_fastx_init(&streamed, streamed_input.stream()) == 0);
    std::string pieces;
    size_t reads = 0;
    int status;
    do {
        // Bounds the loop, so a reader that returns NB_RECORD or an error forever without
        // consuming input fails here instead of hanging.
        FUZZ_CHECK(++reads <= fuzz::max_reads(size));
        // Cleared so the errno check on a failing status sees only what this read set.
        errno = 0;
        status = nb_fastx_read(&record, input.stream());
        FUZZ_CHECK(fuzz::is_read_status(status));
        if (status == NB_RECORD) {
            char marker = record.format == NB_FORMAT_FASTQ ? '@' : '>';
            FUZZ_CHECK(record.format == NB_FORMAT_FASTA || record.format == NB_FORMAT_FASTQ);
            FUZZ_CHECK(nb_fastx_desc(&record)[0] == marker);
            FUZZ_CHECK(strlen(nb_fastx_desc(&record)) == record.desc.len);
            FUZZ_CHECK(strlen(nb_fastx_seq(&record)) == nb_fastx_seq_len(&record));
            FUZZ_CHECK(strlen(nb_fastx_plus(&record)) == record.plus.len);
            FUZZ_CHECK(strlen(nb_fastx_qual(&record)) == record.qual.len);
            if (record.format == NB_FORMAT_FASTQ) {
                // A FASTQ record has one quality byte per base, and its separator line keeps its
                // '+'.
                FUZZ_CHECK(record.qual.len == record.seq.len);
                FUZZ_CHECK(record.plus.text[0] == '+');
            } else {
                FUZZ_CHECK(record.plus.len == 0 && record.qual.len == 0);
            }
            check_round_trip(record);
        } else if (status != NB_END) {
            FUZZ_CHECK(errno != 0);
        }

        // Cleared so the sink's pieces hold only this read's sequence.
        pieces.clear();
        int streamed_status = nb_fastx_read_streamed(&streamed, streamed_input.stream(),
                                                     fuzz::append_to_string, &pieces);
        FUZZ_CHECK(streamed_status == status);
        FUZZ_CHECK(streamed.where.line == record.where.line);
        FUZZ_CHECK(streamed.where.error_line == record.where.error_line);
        if (status == NB_RECORD) {
            FUZZ_CHECK(streamed.format == record.format);
            FUZZ_CHECK(same_text(streamed.desc, record.desc));
            FUZZ_CHECK(same_text(streamed.plus, record.plus));
            // The streamed reader keeps no bases, yet its reported length matches the keeping
            // reader's, and the sink got exactly those bases.
            FUZZ_CHECK(nb_fastx_seq(&streamed)[0] == '\0');
            FUZZ_CHECK(nb_fastx_seq_len(&streamed) == nb_fastx_seq_len(&record));
            FUZZ_CHECK(fuzz::same_bytes(pieces, record.seq.text, record.seq.len));
        }
    } while (status != NB_END);
    // Reading past the end keeps returning NB_END rather than an error or a new record.
    FUZZ_CHECK(nb_fastx_read(&record, input.stream()) == NB_END);
    FUZZ_CHECK(nb_fastx_read_streamed(&streamed, streamed_input.stream(), fuzz::append_to_string,
                                      &pieces) == NB_END);
    nb_fastx_free(&record);
    nb_fastx_free(&streamed);
    return 0;
}
