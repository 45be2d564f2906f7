// nb_fasta_read over any bytes: every read returns a status, records are
// true strings with their marker, and reading on always reaches the end.
// nb_fasta_read_streamed reads the same bytes alongside, handing the
// sequence to a sink, and must agree read by read; a second streamed read
// with no sink only measures.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size), streamed_input(data, size), measured_input(data, size);
    nb_fasta_t fasta, streamed, measured;
    nb_fasta_init(&fasta);
    nb_fasta_init(&streamed);
    nb_fasta_init(&measured);
    std::string pieces;
    size_t reads = 0;
    int status;
    do {
        FUZZ_CHECK(++reads <= fuzz::max_reads(size));
        errno = 0;
        status = nb_fasta_read(&fasta, input.stream());
        FUZZ_CHECK(fuzz::is_read_status(status));
        if (status == NB_RECORD) {
            FUZZ_CHECK(fasta.desc[0] == '>');
            FUZZ_CHECK(strlen(fasta.desc) == fasta.desc_len);
            FUZZ_CHECK(strlen(fasta.seq) == fasta.seq_len);
            FUZZ_CHECK(!memchr(fasta.desc, '\n', fasta.desc_len));
            FUZZ_CHECK(!memchr(fasta.seq, '\n', fasta.seq_len));
        } else if (status != NB_END) {
            FUZZ_CHECK(errno != 0);
        }

        pieces.clear();
        int streamed_status = nb_fasta_read_streamed(&streamed, streamed_input.stream(),
                                                     fuzz::append_to_string, &pieces);
        int measured_status = nb_fasta_read_streamed(&measured, measured_input.stream(),
                                                     nullptr, nullptr);
        FUZZ_CHECK(streamed_status == status && measured_status == status);
        FUZZ_CHECK(streamed.where.line == fasta.where.line);
        FUZZ_CHECK(streamed.where.error_line == fasta.where.error_line);
        if (status == NB_RECORD) {
            for (const nb_fasta_t *other : {&streamed, &measured}) {
                FUZZ_CHECK(other->desc_len == fasta.desc_len);
                FUZZ_CHECK(memcmp(other->desc, fasta.desc, fasta.desc_len + 1) == 0);
                FUZZ_CHECK(other->seq_len == 0 && other->seq[0] == '\0');
                FUZZ_CHECK(other->streamed_len == fasta.seq_len);
            }
            FUZZ_CHECK(fuzz::same_bytes(pieces, fasta.seq, fasta.seq_len));
        }
    } while (status != NB_END);
    FUZZ_CHECK(nb_fasta_read(&fasta, input.stream()) == NB_END);
    FUZZ_CHECK(nb_fasta_read_streamed(&streamed, streamed_input.stream(), fuzz::append_to_string,
                                      &pieces) == NB_END);
    nb_fasta_free(&fasta);
    nb_fasta_free(&streamed);
    nb_fasta_free(&measured);
    return 0;
}
