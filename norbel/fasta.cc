// FASTA: a '>' header line, then sequence lines joined up to the next '>'.
#include <cerrno>
#include <cstdlib>

#include "lineio.h"
#include "norbel.h"
#include "seqrec.h"

namespace nb {

// Keeps the errno of the failure across the skip to the next marker, so the caller still sees why
// the record failed; only a read error during the skip replaces the status.
int resync(Reader *r, int status, int marker1, int marker2)
{
    int saved = errno;
    if (r->skip_to_marker(marker1, marker2) == NB_ERR_IO)
        return NB_ERR_IO;
    errno = saved;
    return status;
}

int read_header(Reader *r, nb_text_t *desc, int marker1, int marker2)
{
    // Each pass clears desc, so a blank line or a skipped stretch never leaves text behind.
    for (;;) {
        desc->len = 0;
        desc->text[0] = '\0';
        int c = peek(r->stream);
        if (c == EOF)
            return r->end_status();
        // Line ends get through here so that blank lines are read and dropped below; any other
        // first byte is a fault.
        if (c != marker1 && c != marker2 && c != '\n' && c != '\r') {
            if (r->after_error()) {
                if (r->skip_to_marker(marker1, marker2) == NB_ERR_IO)
                    return NB_ERR_IO;
                continue;
            }
            // A current line of 0 means nothing was read yet; equal markers mean the FASTA-only
            // reader, while '>' and '@' mean the FASTA-or-FASTQ one.
            const char *cause = r->current_line() == 0 ? "sequence line before the first header"
                                : marker1 == marker2   ? "line does not begin with '>'"
                                                       : "line does not begin with '>' or '@'";
            // The offending line is not read yet, hence current line plus one.
            return r->fail(NB_ERR_FORMAT, r->current_line() + 1, "%s", cause);
        }
        int got = r->read_line(desc);
        if (got == NB_END || got == NB_ERR_IO)
            return got;
        if (got != NB_RECORD)
            return resync(r, got, marker1, marker2);
        if (desc->len == 0)
            continue; // a blank line
        if (desc->text[0] != marker1 && desc->text[0] != marker2) {
            // A line that began with "\r" and more.
            desc->len = 0;
            // Emptied so the caller never takes the bad line for a header.
            desc->text[0] = '\0';
            return resync(r, r->fail_here(NB_ERR_FORMAT, "line does not begin a record"), marker1,
                          marker2);
        }
        return NB_RECORD;
    }
}

} // namespace nb

namespace {

// One record; its sequence goes into seq, or with keep false to sink (with
// sink NULL it is only measured) and its length into streamed_len.
int read_record(nb_fasta_t *fasta, FILE *stream, bool keep, nb_seq_sink *sink, void *context)
{
    nb_text_t desc = {fasta->desc, fasta->desc_len, fasta->desc_cap};
    nb_text_t seq = {fasta->seq, fasta->seq_len, fasta->seq_cap};
    bool ready = nb::text_clear(&desc) == 0;
    // The clear comes first in the test, so seq is cleared even when desc failed.
    ready = nb::text_clear(&seq) == 0 && ready;
    nb::SeqTarget target{keep ? &seq : nullptr, sink, context, 0};
    if (!keep)
        target.spare = &seq;
    int status;
    {
        // The Reader lives only in this block, ending before the texts are copied back.
        nb::Reader r(stream, &fasta->where);
        if (r.ended()) {
            status = NB_END;
        } else if (!ready) {
            status = r.skip_line_without_memory();
        } else {
            status = nb::read_header(&r, &desc, '>', '>');
            if (status == NB_RECORD) {
                status = r.take_lines_until_marker(&target, '>', '>');
                // Format and memory faults skip ahead to the next '>', so the following call
                // starts at a record; end and read errors pass unchanged.
                if (status == NB_ERR_FORMAT || status == NB_ERR_MEMORY)
                    status = nb::resync(&r, status, '>', '>');
            }
        }
        status = r.finish(status);
    }
    // The local texts may have been grown or moved, so every pointer, length and capacity goes
    // back.
    fasta->desc = desc.text;
    fasta->desc_len = desc.len;
    fasta->desc_cap = desc.cap;
    fasta->seq = seq.text;
    fasta->seq_len = seq.len;
    fasta->seq_cap = seq.cap;
    // A kept sequence has its length in seq_len, so 0 here.
    fasta->streamed_len = keep ? 0 : target.len;
    return status;
}

} // namespace

int nb_fasta_init(nb_fasta_t *fasta)
{
    fasta->desc = nullptr;
    fasta->seq = nullptr;
    fasta->desc_len = fasta->desc_cap = 0;
    fasta->seq_len = fasta->seq_cap = 0;
    fasta->where = nb_where_t{};
    fasta->streamed_len = 0;
    return 0;
}

int nb_fasta_read(nb_fasta_t *fasta, FILE *stream)
{
    return read_record(fasta, stream, true, nullptr, nullptr);
}

int nb_fasta_read_streamed(nb_fasta_t *fasta, FILE *stream, nb_seq_sink *sink, void *context)
{
    return read_record(fasta, stream, false, sink, context);
}

void nb_fasta_free(nb_fasta_t *fasta)
{
    if (fasta->desc_cap)
        free(fasta->desc);
    if (fasta->seq_cap)
        free(fasta->seq);
    // Resetting leaves the struct empty and ready to read again or free twice.
    nb_fasta_init(fasta);
}
