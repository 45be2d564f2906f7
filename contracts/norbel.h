/*
 * norbel: reading and writing FASTA, FASTQ, GFF3, single-sample VCF and
 * BED, and finding start and stop codons in raw nucleotide streams.
 *
 * Reading conventions shared by every reader below:
 *
 * - A read returns NB_RECORD (0) when it filled the record, NB_END (-1) at
 *   the end of the input and on every later read, and another negative
 *   value on error with errno set:
 *     NB_ERR_FORMAT  malformed record (errno EINVAL); the faulty record is
 *                    consumed, so reading on makes progress.
 *     NB_ERR_IO      the stream failed (errno from the stream, EIO for a
 *                    corrupt compressed file); later reads give NB_END.
 *     NB_ERR_MEMORY  a buffer could not grow (errno ENOMEM); the rest of the
 *                    line is consumed.
 * - The end is the stream's own state, never the record's: a read on a
 *   stream whose end-of-file or error indicator is set returns NB_END at
 *   once (the read that met a failure already reported it).  So a record
 *   may be reused on another stream, or on the same stream after clearerr
 *   or a seek, and reads it from where it stands.
 * - Every record keeps a nb_where_t: the lines it has consumed, and after an
 *   error status the line and the cause in words, for messages such as
 *   "reads.fq: line 8: quality is 98 characters, sequence 100".
 * - Readers take bytes only through standard I/O on the caller's stream and
 *   keep no private read-ahead: after a read the stream stands exactly after
 *   the record (at most a few bytes are looked at and pushed back with
 *   ungetc), so callers may mix library reads with their own getc, fseek
 *   and ftello.
 * - Lines end in "\n"; a "\r" before it is dropped, except in VCF calls,
 *   which are kept byte for byte. A last line without a newline counts.
 * - Records are caller storage.  Their buffers grow as needed (nothing is
 *   ever cut short) and are reused by every read, so a warm record
 *   allocates nothing.  Every string field is NUL-terminated.
 * - The size hints (4095, 255) that callers pass are accepted and ignored:
 *   they were line-buffer sizes once, and records now grow instead.
 */
#ifndef NORBEL_H
#define NORBEL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The library's interface: everything else in it is hidden. */
#if defined(__GNUC__)
#define NB_EXPORT __attribute__((visibility("default")))
#else
#define NB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NB_RECORD = 0,
    NB_END = -1,
    NB_ERR_FORMAT = -2,
    NB_ERR_IO = -3,
    NB_ERR_MEMORY = -4
};

/* Values of nb_fastx_t.format. */
enum { NB_FORMAT_FASTA = 1, NB_FORMAT_FASTQ = 2 };

/* A growable, NUL-terminated byte buffer owned by a record. */
typedef struct {
    char *text;
    size_t len;
    size_t cap;
} nb_text_t;

/*
 * Where a record's reads stand in their stream, and why the last one failed.
 * line counts the lines consumed since the record was initialised (a caller
 * that consumed lines itself, such as a header, may add them before reading
 * on) and starts again from 0 after a read returns NB_END.  After a read
 * that returned an error status, error_line is the line it concerns
 * (1-based) and cause says what was wrong, for example "quality is 98
 * characters, sequence 100", "start is not a number" or, for NB_ERR_IO, the
 * strerror text of errno.  After a record or NB_END, error_line is 0 and
 * cause empty.
 */
typedef struct {
    uint64_t line;
    uint64_t error_line;
    char cause[96];
} nb_where_t;

/*
 * One FASTA or FASTQ record.  Zero-fill it, then nb_fastx_init.  The format
 * of each record is told by its first byte: '>' FASTA, '@' FASTQ.  FASTQ
 * sequence and quality may wrap over several lines; quality is read until
 * it is as long as the sequence.
 */
typedef struct {
    int32_t format; /* NB_FORMAT_FASTA or NB_FORMAT_FASTQ; 0 before a read */
    nb_text_t desc; /* header line with its '>' or '@' */
    nb_text_t seq;  /* sequence, line breaks removed */
    nb_text_t plus; /* FASTQ '+' line as it stands; empty for FASTA */
    nb_text_t qual; /* FASTQ quality, line breaks removed */
    uint64_t streamed_len; /* after nb_fastx_read_streamed: the sequence's length */
    nb_where_t where;
} nb_fastx_t;

/*
 * One FASTA record.  All-zero is a valid empty record.  desc is the header
 * line with its '>', seq the sequence without line breaks; callers may
 * write into both (within their lengths), and each read replaces both.
 */
typedef struct {
    char *desc;
    char *seq;
    size_t desc_len, desc_cap;
    size_t seq_len, seq_cap;
    nb_where_t where;
    uint64_t streamed_len; /* after nb_fasta_read_streamed: the sequence's length */
} nb_fasta_t;

/*
 * One GFF3 line.  The string fields point into the record's own line
 * buffer and stay valid until the next read.  feature_id, feature_name and
 * feature_parent are the raw values of the ID, Name and Parent attributes,
 * or NULL when the attribute is absent.  A "###" line reads as a record of
 * type "###" with every other field empty (start and end 0).
 */
typedef struct {
    char *seqid;
    char *source;
    char *type;
    int64_t start; /* 1-based, inclusive */
    int64_t end;   /* 1-based, inclusive */
    char *score;
    char *strand;
    char *phase;
    char *attributes;
    char *feature_id;
    char *feature_name;
    char *feature_parent;
    nb_text_t line;  /* the line, split in place at its tabs */
    nb_text_t names; /* the ID, Name and Parent values, NUL-separated */
    nb_where_t where;
} nb_gff3_t;

/*
 * One single-sample VCF call.  chrom and pos are parsed; the line itself is
 * kept whole so that it is written back byte for byte.
 */
typedef struct {
    char *chrom;
    int64_t pos;
    nb_text_t line;      /* the call line without its "\n" */
    nb_text_t chrom_buf; /* storage behind chrom */
    nb_where_t where;
} nb_vcf_t;

/*
 * One BED line: ten columns, borrowed from the GFF3 record that filled it
 * (valid until that record's next read).  The conversion loses nothing:
 * seqid, start - 1, end, ID (or "."), score, strand, source, type, phase,
 * attributes.  A record whose chrom is NULL is empty and writes no line.
 */
typedef struct {
    const char *chrom;
    int64_t chrom_start; /* 0-based */
    int64_t chrom_end;   /* exclusive */
    const char *name;
    const char *score;
    const char *strand;
    const char *source;
    const char *type;
    const char *phase;
    const char *attributes;
} nb_bed_t;

/* The initial BED value: every field zero or empty, the strand ".". */
#define NB_BED_INIT { NULL, 0, 0, NULL, NULL, ".", NULL, NULL, NULL, NULL }

/* ---- FASTA or FASTQ ---------------------------------------------------- */

/* Prepares a zero-filled record to read from stream; its string fields are
 * valid empty strings from here on.  Returns 0, or NB_ERR_MEMORY (ENOMEM). */
NB_EXPORT int nb_fastx_init(nb_fastx_t *fastx, FILE *stream);

/* Reads the next FASTA or FASTQ record from stream.  Returns a read status
 * (see above).  Malformed: text before the first '>' or '@', a FASTQ record
 * cut short, a missing '+' line, quality longer or shorter than sequence. */
NB_EXPORT int nb_fastx_read(nb_fastx_t *fastx, FILE *stream);

/*
 * Receives a record's sequence piece by piece, in order, as the reader
 * meets it (line breaks removed); bases points into the stream's buffer
 * and is valid only during the call.
 */
typedef void nb_seq_sink(void *context, const char *bases, size_t n);

/*
 * Reads the next record as nb_fastx_read does, but hands its sequence to
 * sink instead of keeping it, so that memory stays bounded however long a
 * sequence is.  Afterwards nb_fastx_seq_len gives the sequence's length and
 * nb_fastx_seq an empty string; a FASTQ quality is checked against that
 * length and not kept either.  Returns a read status; on an error the sink
 * may have seen part of the faulty record.
 */
NB_EXPORT int nb_fastx_read_streamed(nb_fastx_t *fastx, FILE *stream, nb_seq_sink *sink,
                                     void *context);

/* As nb_fastx_read_streamed, but a FASTQ record's quality is kept
 * (nb_fastx_qual): for reports on quality, where a read's quality is short
 * but a FASTA record's sequence may be a whole chromosome. */
NB_EXPORT int nb_fastx_read_streamed_qual(nb_fastx_t *fastx, FILE *stream, nb_seq_sink *sink,
                                          void *context);

/* True when the stream's next byte is '@', the start of a FASTQ record,
 * after a UTF-8 byte-order mark if one begins the stream: what a reader of
 * FASTA that also takes FASTQ looks at first.  The bytes stay in the
 * stream; a failed look is left for the reader to report. */
NB_EXPORT int nb_fastx_begins_fastq(FILE *stream);

/* The fields of the last record: pointers into the record's own storage,
 * never NULL after nb_fastx_init, and unchanged by these calls. */
NB_EXPORT char *nb_fastx_desc(nb_fastx_t *fastx);
NB_EXPORT char *nb_fastx_seq(nb_fastx_t *fastx);
NB_EXPORT char *nb_fastx_plus(nb_fastx_t *fastx);
NB_EXPORT char *nb_fastx_qual(nb_fastx_t *fastx);

/* Length of the sequence in bytes. */
NB_EXPORT uint64_t nb_fastx_seq_len(const nb_fastx_t *fastx);

/* Writes the record in its format: FASTQ as its four lines, FASTA as its
 * header line and its sequence, wrapped at line_width characters (0: one
 * line).  Returns 0, or EOF when a write fails (errno from the stream). */
NB_EXPORT int nb_fastx_write(const nb_fastx_t *fastx, FILE *stream, size_t line_width);

/* Releases the record's buffers; the record may be initialised again. */
NB_EXPORT void nb_fastx_free(nb_fastx_t *fastx);

/* ---- FASTA ------------------------------------------------------------- */

/* Sets every field of the record to the empty state, whatever its memory
 * held before (nothing is freed).  Returns 0. */
NB_EXPORT int nb_fasta_init(nb_fasta_t *fasta);

/* Reads the next FASTA record: the header line, then sequence lines up to
 * the next '>' line or the end, joined.  Blank lines are passed over.
 * Returns a read status; text before the first '>' is malformed. */
NB_EXPORT int nb_fasta_read(nb_fasta_t *fasta, FILE *stream);

/*
 * Reads the next FASTA record as nb_fasta_read does, but hands its
 * sequence to sink (see nb_seq_sink) instead of keeping it, so that memory
 * stays bounded however long a sequence is; with sink NULL the sequence is
 * only measured.  Only '>' begins a record (a line beginning with '@' is
 * sequence, as for nb_fasta_read).  Afterwards desc is the header line,
 * seq an empty string and streamed_len the sequence's length.  Returns a
 * read status; on an error the sink may have seen part of the faulty
 * record.
 */
NB_EXPORT int nb_fasta_read_streamed(nb_fasta_t *fasta, FILE *stream, nb_seq_sink *sink,
                                     void *context);

/* Releases the record's buffers and empties it. */
NB_EXPORT void nb_fasta_free(nb_fasta_t *fasta);

/* ---- GFF3 -------------------------------------------------------------- */

/* Sets the record up for reading.  Returns 0. */
NB_EXPORT int nb_gff3_init(nb_gff3_t *gff3);

/* Consumes the header: the lines at the stream's start that begin with
 * '#', stopping before a "###" or "##FASTA" line.  Returns the number of
 * lines consumed, or NB_ERR_IO with errno set. */
NB_EXPORT int nb_gff3_skip_header(FILE *stream);

/* As nb_gff3_skip_header, and counts the lines consumed into gff3->where,
 * so that later errors name the line of the file. */
NB_EXPORT int nb_gff3_read_header(nb_gff3_t *gff3, FILE *stream);

/* Reads the next feature line (nine tab-separated columns, numeric start
 * and end).  Comment, directive and blank lines are passed over; "###"
 * reads as a record of type "###"; "##FASTA" ends the annotation (NB_END
 * from then on).  A UTF-8 byte-order mark before the stream's first line
 * is passed over, here and by the header calls above.  Malformed: fewer
 * than nine columns, an empty seqid, a start or end that is not a whole
 * number, a start below 1, an end below start - 1.  max_line is a size
 * hint and is ignored. */
NB_EXPORT int nb_gff3_read(nb_gff3_t *gff3, FILE *stream, size_t max_line);

/* Releases the record's buffers. */
NB_EXPORT void nb_gff3_free(nb_gff3_t *gff3);

/* ---- GFF3 families ---------------------------------------------------- */
/*
 * The features of an annotation by their Parent links, so that every
 * descendant of a feature is found wherever it stands in the file:
 * annotations list children after their siblings' children, before their
 * parents (coordinate-sorted files), or under several parents at once
 * (Parent=t1,t2).  What is held in memory is one entry per ID that some
 * Parent names (its name and where the lines that name it lie) and 16
 * bytes per feature that has both an ID and a Parent; never the lines
 * themselves, which are read again where a walk needs them.
 */
typedef struct nb_gff3_family nb_gff3_family_t;

/*
 * Reads the annotation in *stream from where it stands (after its header)
 * to its end, noting the Parent links.  A stream that is not a plain
 * regular file (a pipe, or a compressed file) is first copied into a
 * spool file under $TMPDIR (/tmp when unset), removed from the directory
 * as soon as it is made; *stream is then the spool, which the caller reads
 * instead (the original stays the caller's to close, the spool is the
 * family's).  gff3 is the caller's record: its where.line counts the lines
 * of the header.  A malformed line ends the noting there, without an
 * error: the caller's own read meets it.  Returns the family, released
 * with nb_gff3_family_close, or NULL with errno set (ENOMEM; or the read
 * or spool error, with the cause in gff3->where).
 */
NB_EXPORT nb_gff3_family_t *nb_gff3_family_open(FILE **stream, nb_gff3_t *gff3);

/* As nb_gff3_read over the family's stream, passing over the records that
 * a walk has written already. */
NB_EXPORT int nb_gff3_family_read(nb_gff3_family_t *family, nb_gff3_t *gff3);

/*
 * Gathers the descendants of feature (the record nb_gff3_family_read gave
 * last) for nb_gff3_family_next, in depth-first order: the children of
 * each feature in file order, each followed by its own descendants; a
 * child of several parents comes under each.  A record gathered here is
 * not given by nb_gff3_family_read again.  Returns the number of records
 * to come, or NB_ERR_IO (errno set) or NB_ERR_MEMORY (ENOMEM).
 */
NB_EXPORT int64_t nb_gff3_family_walk(nb_gff3_family_t *family, const nb_gff3_t *feature);

/* Gathers the children of feature alone (the features that name it as a
 * Parent), in file order, for nb_gff3_family_next; they stay for
 * nb_gff3_family_read to give.  Returns their number, or NB_ERR_IO or
 * NB_ERR_MEMORY as nb_gff3_family_walk. */
NB_EXPORT int64_t nb_gff3_family_children(nb_gff3_family_t *family, const nb_gff3_t *feature);

/* The next descendant of the walk, with in *number its place among its
 * parent's children (from 1); NULL when the walk is done.  The record
 * belongs to the family and stays valid until the next walk. */
NB_EXPORT const nb_gff3_t *nb_gff3_family_next(nb_gff3_family_t *family, uint32_t *number);

/* Releases the family and its spool; NULL is ignored. */
NB_EXPORT void nb_gff3_family_close(nb_gff3_family_t *family);

/* Fills bed from a feature (see nb_bed_t); a record that is not a feature,
 * such as "###", gives the empty BED record.  Returns 0. */
NB_EXPORT int nb_gff3_to_bed(const nb_gff3_t *gff3, nb_bed_t *bed);

/* Writes one BED line of ten tab-separated columns; an empty record writes
 * nothing.  max_field is a size hint and is ignored.  Returns 0, or EOF
 * when a write fails (errno from the stream). */
NB_EXPORT int nb_bed_write(const nb_bed_t *bed, FILE *stream, size_t max_field);

/* ---- single-sample VCF ------------------------------------------------- */

/* Sets the record up for reading.  Returns 0. */
NB_EXPORT int nb_vcf_init(nb_vcf_t *vcf);

/* Consumes the header lines ("##...") from stream and returns a new
 * read-write temporary stream holding exactly them, positioned at its
 * start.  The column-heading line ("#CHROM...") stays unread.  The caller
 * owns the stream and closes it with fclose.  NULL with errno set when the
 * input cannot be read or the temporary stream cannot be made. */
NB_EXPORT FILE *nb_vcf_skip_header(FILE *stream);

/* As nb_vcf_skip_header, and counts the lines consumed into vcf->where, so
 * that later errors name the line of the file. */
NB_EXPORT FILE *nb_vcf_read_header(nb_vcf_t *vcf, FILE *stream);

/* Reads the next call line.  Lines that begin with '#' are never calls and
 * are passed over.  Malformed: fewer than eight tab-separated columns, a
 * POS that is not a whole number.  max_line is a size hint, ignored. */
NB_EXPORT int nb_vcf_read_ss_call(nb_vcf_t *vcf, FILE *stream, size_t max_line);

/* Writes the call line back as it was read, with a "\n".  max_line is a
 * size hint and is ignored.  Returns 0, or EOF when a write fails. */
NB_EXPORT int nb_vcf_write_ss_call(const nb_vcf_t *vcf, FILE *stream, size_t max_line);

/* Releases the record's buffers. */
NB_EXPORT void nb_vcf_free(nb_vcf_t *vcf);

/*
 * Writes a VCF header to out as it was read: the header stream that
 * nb_vcf_read_header returned, from where it stands, then the lines of
 * stream that begin with '#' (the column-heading line), consumed and
 * counted into vcf->where.  A failed read of stream stops the copy and is
 * left for the next read of a call to meet.  Returns 0, or EOF when a
 * write fails (errno from out).
 */
NB_EXPORT int nb_vcf_write_header(nb_vcf_t *vcf, FILE *header, FILE *stream, FILE *out);

/* ---- regions and indexed VCF ------------------------------------------ */

/*
 * A set of regions of a genome: stretches CHROM:FROM-TO of positions,
 * 1-based and inclusive, as the VCF POS column counts them, for picking
 * calls by position.  Regions may overlap and come in any order.
 */
typedef struct nb_regions nb_regions_t;

/* An empty set, released with nb_regions_free; NULL (ENOMEM) without
 * memory. */
NB_EXPORT nb_regions_t *nb_regions_new(void);

/* Adds positions from through to of chrom.  Returns 0, or -1 with errno
 * EINVAL when from is negative or after to, ENOMEM without memory. */
NB_EXPORT int nb_regions_add(nb_regions_t *regions, const char *chrom, int64_t from, int64_t to);

/*
 * Adds the comma-separated regions of list, each CHROM (the whole
 * chromosome), CHROM:POS, CHROM:FROM-TO or CHROM:FROM- (to its end); the
 * name is what comes before the last ':'.  Returns NB_RECORD, or
 * NB_ERR_FORMAT (a position that is not a whole number, FROM after TO, an
 * empty region or name) or NB_ERR_MEMORY with the bad region at
 * list[*bad_at, *bad_at + *bad_len); the regions before it stay added.
 */
NB_EXPORT int nb_regions_parse(nb_regions_t *regions, const char *list, size_t *bad_at,
                               size_t *bad_len);

/*
 * Adds the regions listed in stream, one a line, in tab-separated columns
 * (more columns are passed over): CHROM and POS, or CHROM, FROM and TO,
 * 1-based and inclusive; with bed non-zero, BED's CHROM, START and END,
 * 0-based and half-open ("track" and "browser" lines passed over).  Blank
 * lines and lines that begin with '#' are passed over.  where->line counts
 * the lines read.  Returns NB_END after the last line, NB_ERR_FORMAT with
 * where's error_line and cause for a malformed line, NB_ERR_IO (cause: the
 * strerror text) or NB_ERR_MEMORY.
 */
NB_EXPORT int nb_regions_read(nb_regions_t *regions, FILE *stream, int bed, nb_where_t *where);

/* 1 when position pos of chrom lies in a region, else 0. */
NB_EXPORT int nb_regions_has(nb_regions_t *regions, const char *chrom, int64_t pos);

/* Values of nb_regions_overlap: what of a call must lie in a region. */
enum {
    NB_OVERLAP_POS = 0,     /* its POS */
    NB_OVERLAP_RECORD = 1,  /* any base from POS to its end: INFO/END, else
                               POS + length(REF) - 1 */
    NB_OVERLAP_VARIANT = 2  /* any base its alternate alleles change (an
                               insertion: both bases it lies between) */
};

/* Sets how nb_regions_has_call, and the indexed reader, weigh a call: one
 * of the values above (NB_OVERLAP_POS until set), as bcftools'
 * --regions-overlap pos, record and variant. */
NB_EXPORT void nb_regions_overlap(nb_regions_t *regions, int mode);

/* 1 when the call (as nb_vcf_read_ss_call reads it) lies in a region by
 * the set's overlap mode, else 0.  Notes the call's chromosome for
 * nb_regions_missed. */
NB_EXPORT int nb_regions_has_call(nb_regions_t *regions, const nb_vcf_t *call);

/* After a file's calls: 1 when none of the regions' chromosomes was in the
 * file (its index, or the calls looked at), with text (size bytes) saying
 * so and naming the file's first chromosomes; else 0.  Starts the count
 * afresh for the next file. */
NB_EXPORT int nb_regions_missed(nb_regions_t *regions, char *text, size_t size);

NB_EXPORT void nb_regions_free(nb_regions_t *regions);

/*
 * The calls of a bgzip-compressed VCF file that lie in a set of regions,
 * read through the tabix (path + ".tbi") or CSI (path + ".csi") index
 * beside it with htslib: only the blocks that can hold calls at the wanted
 * positions are decompressed.  The calls come as streaming the file
 * through nb_vcf_read_ss_call and keeping those that nb_regions_has takes
 * gives them: each once, in the order of the file, byte for byte.
 */
typedef struct nb_vcf_index nb_vcf_index_t;

/*
 * Opens path through its index for the calls in regions, which must stay
 * unchanged until nb_vcf_index_close.  Returns NULL when path is no
 * regular file or has no index beside it: the caller streams the file.
 * An index that cannot serve (the file not bgzip-compressed, the index
 * older than the file, cut short or unreadable, made for another file as
 * the places it points to show) is not trusted either: NULL, with why
 * (why_size bytes) set to the index's name and the reason, for a warning;
 * why is "" otherwise, and errno 0 after either.  Nothing is ever written
 * beside path, nor where the program runs.
 *
 * path may be a URL (http://, https://, ftp://, s3://, s3+http://,
 * s3+https://, gs://): the index beside it (path.tbi, else path.csi) is
 * fetched whole into memory through htslib, and then only the blocks the
 * regions need; an index older than the file by the servers'
 * Last-Modified (asked of http, https and ftp servers) is not trusted.
 * An index the server will not give (other than "not found" for one
 * beside the file, which is streamed then): NULL with why set to the
 * index's URL and the server's answer, and errno EAGAIN when the fault
 * may pass (a server error, a dropped connection), else the transfer's
 * errno (ENOENT for 404, EACCES for 403, ECONNREFUSED).
 */
NB_EXPORT nb_vcf_index_t *nb_vcf_index_open(const char *path, nb_regions_t *regions, char *why,
                                            size_t why_size);

/*
 * As nb_vcf_index_open, through the index named by index (a path or a
 * URL, such as a presigned one) rather than the one beside path; NULL
 * index: the one beside.  A named index that cannot be had is an error
 * (NULL with why and errno set as above), never a reason to stream.
 */
NB_EXPORT nb_vcf_index_t *nb_vcf_index_open_with(const char *path, const char *index,
                                                 nb_regions_t *regions, char *why,
                                                 size_t why_size);

/*
 * Reads the next call in the regions into call.  Returns NB_RECORD,
 * NB_END after the last, or an error with call->where.cause set (the line
 * is not known: error_line is 0): NB_ERR_IO ("compressed data is corrupt"
 * for a block that cannot be read; from a server, the transfer's fault in
 * words, with errno EAGAIN when it may pass), NB_ERR_FORMAT for a
 * malformed call, NB_ERR_MEMORY.
 */
NB_EXPORT int nb_vcf_index_read(nb_vcf_index_t *index, nb_vcf_t *call);

NB_EXPORT void nb_vcf_index_close(nb_vcf_index_t *index);

/* ---- codons ------------------------------------------------------------ */

/*
 * Reads on from the stream's position to just after the next start codon
 * (ATG) or stop codon (TAA, TAG, TGA), either letter case, the three bases
 * standing next to each other in the stream.  Returns how many characters
 * came before the codon's first base (every character counts, newlines
 * too) and leaves the codon's three characters as read and a NUL in codon.
 * At the end of the input: -1, with the end-of-file indicator set; when the
 * stream fails: -1, with its error indicator set (ferror tells which).
 */
NB_EXPORT int64_t nb_next_start_codon(FILE *stream, char codon[4]);
NB_EXPORT int64_t nb_next_stop_codon(FILE *stream, char codon[4]);

/* ---- counting ---------------------------------------------------------- */

/*
 * A running count of the letters a, c, g, t and n, either case, in the
 * bases handed to nb_count_bases: for composition reports.  Zero-fill it
 * before the first call.  Recent counts may wait in the tally's own
 * fields between calls, so that a short piece (a read of 150 bases) costs
 * no more than its bases; nb_count_bases_finish adds them into a, c, g, t
 * and n, which are complete from then on.
 */
typedef struct {
    uint64_t a, c, g, t, n;     /* complete after nb_count_bases_finish */
    uint32_t pending;           /* the library's own */
    unsigned char lanes[5][16]; /* the library's own: counts not yet added */
} nb_base_tally_t;

/* Adds the letters of bases[0, n) to the tally.  Every other byte (other
 * letters, IUPAC codes, '-', line ends) is passed over. */
NB_EXPORT void nb_count_bases(nb_base_tally_t *tally, const char *bases, size_t n);

/* Completes the counts in a, c, g, t and n.  The tally may go on counting
 * afterwards, and be finished again. */
NB_EXPORT void nb_count_bases_finish(nb_base_tally_t *tally);

/* The number of '\n' bytes in p[0, n): the lines of a block of text. */
NB_EXPORT uint64_t nb_count_newlines(const char *p, size_t n);

/* Writes the reverse complement of bases[0, n) to out[0, n) (the two may
 * not overlap): IUPAC nucleotide codes complemented (A-T, C-G, U-A, R-Y,
 * K-M, B-V, D-H; S, W and N stay), lower case kept lower, every other
 * byte kept as it is. */
NB_EXPORT void nb_reverse_complement(char *out, const char *bases, size_t n);

/* ---- genome access ----------------------------------------------------- */

/*
 * Stretches of the sequences of a FASTA genome, asked for in any order, for
 * cutting many features out of one genome without holding it.  Sequences
 * read as nb_fasta_read joins them: line ends ("\n", "\r\n") dropped, blank
 * lines passed over.
 *
 * How the genome is read depends on what the path is:
 *
 * - A plain regular file is read at most once per run.  The scan stops at
 *   the sequence asked for and remembers where every record it passed
 *   begins and how its lines are laid out, so later requests seek there.
 *   A stretch of a sequence with lines of one width is read on its own;
 *   a sequence laid out otherwise is held whole while it is in use.
 * - A samtools index next to it (path + ".fai", five columns) that is not
 *   older than the genome replaces the scan.  What it says is checked
 *   against the file as it is used (the header line and the line ends of
 *   every record used, every record when a name is not in it); at the
 *   first mismatch it is dropped and the genome scanned instead.  Only a
 *   regular file no larger than an index of the genome can be is read (a
 *   FIFO there is passed over without waiting for a writer).  Nothing is
 *   ever written next to the genome.
 * - A bgzip-compressed regular file with a samtools index beside it
 *   (path + ".fai" and path + ".gzi", as `samtools faidx genome.fa.gz`
 *   writes them) is read by offset as a plain file is with its .fai,
 *   through htslib: only the BGZF blocks that hold the header lines and
 *   bases asked for are decompressed.  An index older than the genome,
 *   one that cannot be read, or one whose names or offsets the text read
 *   does not bear out is dropped and the genome read forward as below;
 *   nb_genome_warning then says which index and why.  Without both files,
 *   or for a plain gzip file, the genome is read forward.
 * - A plain GFF3 file (its first line "##gff-version ...") is scanned for
 *   the records after its "##FASTA" line; the annotation before it is
 *   passed over.  The same holds for a compressed one, read forward.
 * - Any other file (a compressed one, a pipe, a FIFO, /dev/stdin) is
 *   opened once with the caller's opener and read forward, holding the
 *   sequence in use whole.  A sequence already passed is reached again by
 *   seeking back to its bases when the opener's stream can seek (as
 *   qx_fopen's stream of a compressed regular file does), else by opening
 *   a regular file anew; a stream that is not a regular file cannot give
 *   it (see nb_genome_find).
 * - A URL (http://, https://, ftp://, s3://, s3+http://, s3+https://,
 *   gs://) of a bgzip genome with path + ".fai" and path + ".gzi" beside
 *   it: both are fetched whole into memory through htslib (never written
 *   anywhere), and then only the blocks that lookups reach, a request for
 *   each stretch; an index older than the genome by the servers'
 *   Last-Modified (asked of http, https and ftp servers) is dropped as a
 *   local one is.  Any other URL is read forward through the opener, and
 *   fetched again from its start when a lookup goes back.  A remote
 *   index is held to the .gzi's last block (the file's), the text's length
 *   and its age, and to the lines read, but not record by record (each
 *   look would be a request of its own).  An index the
 *   server refuses or fails (other than "not found" beside the genome),
 *   or a transfer that breaks off while reading, fails the call that
 *   meets it with NB_ERR_IO and the server's answer as the cause (after
 *   ".fai: " or ".gzi: " for an index), and errno EAGAIN when the fault
 *   may pass (a server error, a
 *   dropped connection), else the transfer's errno (ENOENT for 404,
 *   EACCES for 403, ECONNREFUSED): never a misfit of the index.
 *
 * A failed call tells where and why as the readers do (see nb_where_t and
 * nb_genome_where): the line of the genome file and the cause in words,
 * such as "line 7: NUL byte in sequence chr2"; the file is the genome's
 * path.  A genome is used from one thread at a time.
 */
typedef struct nb_genome nb_genome_t;

/* Opens a possibly compressed file for reading, as qx_fopen does: a
 * stream of its text, or NULL with errno set. */
typedef FILE *(*nb_genome_opener_t)(const char *path, const char *mode);

/* Values of nb_genome_access. */
enum { NB_GENOME_FAI = 1, NB_GENOME_SCAN = 2, NB_GENOME_STREAM = 3 };

/*
 * Opens the genome at path; opener (NULL: fopen) opens it when it is not a
 * plain FASTA file, or not a file at all (a pipe, or a name such as "-"
 * that the opener may take for standard input), and such a path is opened
 * exactly once.  Returns the genome, owned by the caller and released with
 * nb_genome_close, or NULL with errno set when the path cannot be opened
 * (or ENOMEM).
 */
NB_EXPORT nb_genome_t *nb_genome_open(const char *path, nb_genome_opener_t opener);

/*
 * As nb_genome_open, for a bgzip genome named by URL whose .fai and .gzi
 * are kept elsewhere (paths or URLs, presigned ones say): fai and gzi
 * name them, NULL the one beside path.  One named that cannot be had
 * fails nb_genome_check as above.  For a local genome they are not used.
 */
NB_EXPORT nb_genome_t *nb_genome_open_with(const char *path, nb_genome_opener_t opener,
                                           const char *fai, const char *gzi);

/*
 * Reads up to the genome's first record, so that a file that is not FASTA
 * is known before any feature is looked up.  Returns NB_RECORD when a
 * record follows, NB_END when the genome holds none, NB_ERR_FORMAT (errno
 * EINVAL) when text other than blank lines comes before the first '>' (or
 * a GFF3 annotation has no "##FASTA" line), or NB_ERR_IO (errno from the
 * stream) when it cannot be read.
 */
NB_EXPORT int nb_genome_check(nb_genome_t *genome);

/*
 * Makes the sequence that serves seqid the one in use: the record whose
 * name (the header's first word after '>') equals seqid, and of several
 * such records the first that holds bases, as samtools faidx has it (the
 * first of them when none does); when no name equals seqid, the first
 * record whose name begins with it (nb_genome_by_prefix tells this case).
 * A seqid gets the same record at every lookup of a run, even when a .fai
 * that served it is dropped later.  Returns NB_RECORD,
 * NB_END when no record serves seqid (nothing is in use then), or an
 * error: NB_ERR_FORMAT (EINVAL) for text before the first record,
 * NB_ERR_IO with errno from the stream, NB_ERR_IO with errno ESPIPE when
 * the record was passed in a stream that cannot be opened again (a pipe
 * read out of the genome's order), NB_ERR_MEMORY (ENOMEM).
 */
NB_EXPORT int nb_genome_find(nb_genome_t *genome, const char *seqid);

/* The name and the length in bases of the sequence in use; "" and 0 when
 * none is.  The name belongs to the genome and lives until it is closed. */
NB_EXPORT const char *nb_genome_name(const nb_genome_t *genome);
NB_EXPORT int64_t nb_genome_length(const nb_genome_t *genome);

/* Whether the sequence in use serves its seqid only because its name
 * begins with it (no record is named so): 1 at the first lookup of that
 * seqid in the run, 2 at every later one, so that a caller can say so once;
 * 0 when its name is the seqid or none is in use. */
NB_EXPORT int nb_genome_by_prefix(const nb_genome_t *genome);

/* Writes the names of the genome's first records known so far (all of
 * them once a lookup has missed, or with a .fai), at most count of them,
 * as "1, 2, 3, ..." into text of size bytes, ending the list before a
 * name that would not fit.  Returns the number of records known. */
NB_EXPORT size_t nb_genome_first_names(const nb_genome_t *genome, size_t count, char *text,
                                       size_t size);

/*
 * Bases first through last (1-based, inclusive) of the sequence in use,
 * cut to the sequence: sets *bases to them (not NUL-terminated) and *len
 * to their number, 0 when nothing of the stretch lies in the sequence or
 * none is in use.  The bases belong to the genome and stay valid until
 * its next call.  Memory grows with the stretch asked for (or the
 * sequence, when it is held whole), never with the genome.  Returns
 * NB_RECORD, or NB_ERR_FORMAT (EINVAL) when the stretch holds a NUL byte,
 * NB_ERR_IO (errno from the read), NB_ERR_MEMORY (ENOMEM); *len is 0 then.
 */
NB_EXPORT int nb_genome_fetch(nb_genome_t *genome, int64_t first, int64_t last,
                              const char **bases, size_t *len);

/*
 * Where the genome's reading stands and why its last call failed, kept as
 * the readers' records keep it (see nb_where_t): line counts the lines of
 * the file that the forward scan has passed.  After nb_genome_check,
 * nb_genome_find or nb_genome_fetch returned an error status, error_line
 * is the line of the genome file it concerns (1-based; 0 when it concerns
 * no line, as when a compressed genome cannot be opened again) and cause
 * says what was wrong: "text before the first '>' header", "NUL byte in
 * sequence chr2", "sequence chr1 was passed in a stream that cannot be
 * read again", "sequence chr1 changed since it was first read" or "the
 * file changed since it was first read" (a genome changed during the run:
 * cut short, grown, rewritten; NB_ERR_IO, errno EIO) or, for a failed
 * read, the strerror text of errno.  After any other status of
 * those calls error_line is 0 and cause empty.  The where belongs to the
 * genome and lives until it is closed.
 */
NB_EXPORT const nb_where_t *nb_genome_where(const nb_genome_t *genome);

/*
 * Why an index beside a bgzip genome is not used, once: after a call that
 * found the index unfit, the text of a warning that names the index and
 * the fault, such as "genome.fa.gz.fai is older than the genome; the genome
 * is read from its start"; NULL when there is none or it was taken.  The
 * text belongs to the genome and lives until it is closed.  (An index of a
 * plain file that does not fit is dropped without a word: the scan gives
 * the same bases at the same cost.)
 */
NB_EXPORT const char *nb_genome_warning(nb_genome_t *genome);

/* How the genome is read now: NB_GENOME_FAI (through its index, and the
 * .gzi for a bgzip genome), NB_GENOME_SCAN (a plain file, indexed as it is scanned) or
 * NB_GENOME_STREAM (read forward). */
NB_EXPORT int nb_genome_access(const nb_genome_t *genome);

/* The stream a genome read forward comes from (what the opener gave), or
 * NULL for a plain file: for asking the opener's library why a read of it
 * failed, such as corrupt compressed data.  It belongs to the genome. */
NB_EXPORT FILE *nb_genome_stream(const nb_genome_t *genome);

/* Closes the genome's file and releases everything it holds; NULL is
 * fine.  Returns 0, or EOF when closing its stream failed. */
NB_EXPORT int nb_genome_close(nb_genome_t *genome);

#ifdef __cplusplus
}
#endif

#endif /* NORBEL_H */
