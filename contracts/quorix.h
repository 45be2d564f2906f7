/*
 * quorix: opening plain and compressed files, timing, string lists,
 * allocation, and the check that standard output reached its destination.
 */
#ifndef QUORIX_H
#define QUORIX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sysexits.h>

/* The library's interface: everything else in it is hidden. */
#if defined(__GNUC__)
#define QX_EXPORT __attribute__((visibility("default")))
#define QX_NORETURN __attribute__((noreturn))
#else
#define QX_EXPORT
#define QX_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Exit statuses are the sysexits names (EX_OK, EX_USAGE, EX_DATAERR,
 * EX_NOINPUT, EX_UNAVAILABLE, EX_SOFTWARE, EX_CANTCREAT, EX_IOERR).  Memory
 * running out is one status everywhere: a resource that is unavailable.
 */
#define QX_EX_NOMEM EX_UNAVAILABLE

/* ---- files ------------------------------------------------------------- */

/*
 * Opens path.  For reading ("r"), a file compressed with gzip (multi-member
 * and bgzip included), bzip2, xz or zstd is recognised by its first bytes,
 * whatever its name, and read as its decompressed text through an ordinary
 * FILE stream; any other file is read as it is.  Other modes open the file
 * as fopen does.  Returns NULL with errno set (from the open, or ENOMEM).
 * A corrupt or truncated compressed file makes a later read fail: the
 * stream's error indicator is set, with errno EIO, and qx_stream_fault
 * says why.  Close with qx_fclose or fclose: both release everything.  A
 * decompressing stream does no locking of its own: use it from one thread
 * at a time.  Where more than one CPU is at hand it decodes in a helper
 * thread of its own, beside the caller's parsing; closing the stream stops
 * and joins that thread (see quorix(3)).
 *
 * A gzip member or zstd frame checks its text (CRC32 and length, content
 * checksum) only at its end, which a reader that stops early or seeks away
 * never reaches: qx_finish checks it before a success (see there).  A
 * stream closed with such text unchecked keeps its descriptor open until
 * then.
 *
 * A decompressing stream over a regular file can seek: fseeko and ftello
 * (fseek, ftell) take and give offsets in the decompressed text.  As the
 * text passes, places are kept from which decoding can begin again (in
 * gzip about every MiB of text, at most some 3.5 MiB of them; the start
 * of each bzip2 block and zstd frame; the blocks that an xz file's index
 * lists); a seek decodes on from the nearest place at or before the
 * offset, when the next read comes.  Once a seek has gone back, the last
 * 4 MiB of text decoded are kept as well and read again from memory.
 * SEEK_END decodes to the end to learn the length.  A seek past the end
 * reads nothing.  A stream over a pipe, FIFO or terminal is read once:
 * its seeks fail with ESPIPE.
 *
 * A path that begins with http://, https://, ftp://, s3://, s3+http://,
 * s3+https:// or gs:// (mode "r") is read through htslib's hFILE, whose
 * backends find the credentials (see quorix(3)), and decompressed by its
 * first bytes alike; it reads forward only (seeks fail with ESPIPE).  A
 * transfer that breaks off mid-read (the connection dropped, fewer bytes
 * than the server promised, a server error) makes the read fail with
 * qx_stream_fault saying why, and qx_finish then ends the run with status
 * 69 (EX_UNAVAILABLE), as it does after an open that a server error (5xx)
 * refused, naming the URL and the cause unless the program did.
 *
 * The path "-" (mode "r") is standard input, decompressed by its content
 * like a named file, a pipe included; call it before anything reads
 * standard input.  Plain standard input that is a regular file comes back
 * as stdin itself, at the position descriptor 0 stands at, with a large
 * buffer unless it has one; from a pipe, terminal or socket it comes back
 * as a stream that reads descriptor 0 after the few bytes its first read
 * took.  Only as many bytes are read at the open as the magic numbers
 * need, so an interactive stream is not held up.  Closing a stream of
 * standard input never frees descriptor 0 for a later open: a stream
 * over it leaves it open, and qx_fclose(stdin) puts /dev/null, opened for
 * writing only, in its place (a plain fclose(stdin) does not).
 */
QX_EXPORT FILE *qx_fopen(const char *path, const char *mode);

/*
 * After a read from a stream of qx_fopen failed (its error indicator set):
 * what was wrong with the compressed data, in a few words: "compressed
 * data is corrupt", "compressed data is truncated" (the file ends inside
 * a member or frame), "zstd window larger than 2 GiB" or "out of memory
 * while decompressing"; NULL when the stream does not decompress or its
 * data was sound (errno from the read then tells what failed).  The text
 * is static.  The cause goes with the stream when it is closed.
 */
QX_EXPORT const char *qx_stream_fault(FILE *stream);

/*
 * Why qx_fopen could not open name, in words, for "Cannot open" messages:
 * for a URL the server's answer or the transfer's failure ("the server
 * answered 404 Not Found", "connection refused"), else strerror(err).
 * Call it at once after the failed open; the text is the library's, good
 * until the next open.
 */
QX_EXPORT const char *qx_open_cause(const char *name, int err);

/*
 * Closes a stream from qx_fopen, or any stream written through the writer
 * below (qx_put and the rest), which then forgets what it knew of it: a
 * later stream may be given the same address.  Returns what fclose
 * returns.
 */
QX_EXPORT int qx_fclose(FILE *stream);

/* ---- memory ------------------------------------------------------------ */

/*
 * Allocates count * size bytes (uninitialised).  Never returns NULL: when
 * memory runs out, or the product overflows, it ends the program as
 * qx_out_of_memory does.  Release with free.
 */
QX_EXPORT void *qx_malloc(size_t count, size_t size);

/* ---- timing ------------------------------------------------------------ */

/* Fills start_time with the time of day and start_usage with this
 * process's resource usage.  Returns 0. */
QX_EXPORT int qx_tic(struct timeval *start_time, struct rusage *start_usage);

/*
 * Writes to stream one line reporting the wall, user and system time since
 * qx_tic filled start_time and start_usage, preceded by message and ": "
 * when message is not NULL.  Returns 0, or EOF when the write fails.
 */
QX_EXPORT int qx_toc(FILE *stream, const char *message,
           const struct timeval *start_time, const struct rusage *start_usage);

/* later - earlier, in microseconds. */
QX_EXPORT int64_t qx_difftimeofday(const struct timeval *later,
                         const struct timeval *earlier);

/* ---- strings ----------------------------------------------------------- */

/*
 * In place, every character of string found in from becomes the character
 * at the same place in to; characters of from past the end of to are left
 * as they are.  flags must be 0 (no other flag is defined).  Returns
 * string.
 */
QX_EXPORT char *qx_strtr(char *string, const char *from, const char *to, int flags);

/*
 * Reads stream to its end; each line, without its "\n" or "\r\n", becomes
 * one string, and a last line without a newline counts.  Sets *list to a
 * NULL-terminated array of the strings, owned by the caller and released
 * with qx_free_strings, and returns their number.  When the stream cannot
 * be read or memory runs out: returns -1 with errno set, *list is NULL and
 * nothing is left allocated.
 */
QX_EXPORT int64_t qx_inhale_strings(FILE *stream, char ***list);

/* Releases an array from qx_inhale_strings and its strings; NULL is fine. */
QX_EXPORT void qx_free_strings(char **list);

/*
 * Compares the strings that two string pointers point to, ignoring case as
 * strcasecmp does; for qsort and bsearch over arrays of char *.
 */
QX_EXPORT int qx_strptrcasecmp(const void *a, const void *b);

/* ---- standard streams -------------------------------------------------- */

/*
 * Every program calls this first.  Each of descriptors 0, 1 and 2 that is
 * closed gets /dev/null opened on it the wrong way round (0 for writing,
 * 1 and 2 for reading only), so that no file the program opens later
 * takes a standard number, and reading a closed standard input or writing
 * a closed standard output or error still fails with EBADF.  Returns 0, or
 * -1 with errno set when /dev/null cannot be opened.
 */
QX_EXPORT int qx_guard_std_streams(void);

/*
 * Gives standard input, and standard output when it is not a terminal,
 * buffers of size bytes each, so that a filter moves its data in large
 * blocks rather than the C library's default of one disk block.  Call it
 * before the first read or write of either stream.  The buffers belong to
 * the streams until the process ends.  Returns 0, or -1 with errno set
 * (ENOMEM), the streams then keeping their defaults.
 */
QX_EXPORT int qx_stdio_buffers(size_t size);

/* ---- output ------------------------------------------------------------ */

/*
 * Every program ends through this.  Flushes standard output; when that
 * fails or the stream's error indicator is set, writes
 * "<progname>: Error writing output: <strerror>" to standard error and
 * returns 74; otherwise returns status.
 */
QX_EXPORT int qx_stdout_status(const char *progname, int status);

/* ---- programs: options and messages ---------------------------------- */

/* The suite's version, such as "2.0.0": the one version the build sets. */
QX_EXPORT const char *qx_version(void);

/*
 * Writes the usage text, then the table of the options every program
 * shares, to standard error and exits with status 64.  usage is a printf
 * format whose one "%s" stands for argv0, such as "Usage: %s offset
 * [file]\n".
 */
QX_EXPORT QX_NORETURN void qx_usage(const char *argv0, const char *usage);

/*
 * Reads the options, wherever they stand among the operands: the shared
 * ones and the program's own flags.  argv is put in order: the options
 * first, then the operands in the order they came.
 *   -h, --help  writes the usage text and the table of the shared options
 *               (as qx_usage) and "Example: <example>\n" to standard output
 *               and exits with status 0 (74 when the write fails);
 *   --version   writes "<program> <version>\n", the program being argv[0]
 *               without its directory, to standard output and exits so;
 *   --          ends the options: what follows is operands, "--help" too
 *               (a file whose name begins with '-' is given after it, or
 *               as "./-x");
 *   -           (alone) is an operand, standard input by convention; so
 *               is an argument such as "-5" (a '-' and a digit), which
 *               the program's number check then refuses by name;
 *   -o FILE, --output FILE
 *               qx_output writes FILE instead of standard output ("-":
 *               standard output), in the format its extension names:
 *               ".gz" and ".bgz" BGZF (bgzip's), ".zst" zstd, ".xz" xz,
 *               ".bz2" bzip2, any other plain.  The file is created now,
 *               under a hidden name beside it (".FILE.XXXXXX") that
 *               qx_finish syncs and renames into place after a clean run;
 *               a file already there is replaced as the shell's ">" would
 *               write it (through a link, keeping its permissions, refused
 *               where ">" would be).  One that cannot be created or put in
 *               place (its directory not writable, another user's file in
 *               a sticky directory) writes "<program>: Cannot create FILE:
 *               <strerror>", with what was found in parentheses, and exits
 *               with status 73 before any input is read; an empty FILE is
 *               a usage error;
 *   --compress-level N
 *               0-9 for BGZF and xz, 1-9 for bzip2, 1-22 for zstd (plain
 *               output ignores it); out of range: a message, the usage
 *               text and exit 64;
 *   -@ N, --threads N
 *               the threads that compress (0 or 1: the caller's own);
 *               by default the CPUs the process may run on.
 *   --write-index, --write-index=tbi, --write-index=csi
 *               with -o FILE, a BGZF name, writes FILE's index beside it
 *               as tabix -p vcf or samtools faidx would make it from the
 *               finished file (htslib builds it): FILE.tbi for a .vcf.gz
 *               or .vcf.bgz (FILE.csi with =csi, needed past 2^29 bases),
 *               FILE.fai and FILE.gzi for .fa, .fasta, .fna, .fq or
 *               .fastq with .gz or .bgz.  The index is written under
 *               hidden names of its own and renamed into place by
 *               qx_finish just before FILE, so that it appears with FILE
 *               or not at all.  A file htslib cannot index (calls out of
 *               order, a position past a .tbi's reach) writes
 *               "<program>: Cannot index FILE: <reason>" and qx_finish
 *               returns 74, leaving neither.  Without -o, with any other
 *               name, a device, or a kind the format lacks: a message,
 *               the usage text and exit 64;
 *   --progress  writes to standard error, at most once a second, how far
 *               the input has been read (bytes, compressed bytes for a
 *               compressed file; the records that qx_progress_records
 *               counts; the rate; for regular files the share done and
 *               the time left), and one last line when qx_finish ends
 *               the run (see quorix(3));
 * A value follows as the next argument, or after '=' (long spellings) or
 * directly (short ones); a missing value is a usage error
 * ("<program>: option '-o' needs a value", the usage text, exit 64).
 * flags lists the program's own flags as pairs of spellings, such as
 * "-q", "--quiet", ending with NULL (NULL for none); found[i] is set to 1
 * when pair i is given and left alone otherwise.  Any other argument that
 * begins with '-' is an unknown option: "<program>: unknown option '--x'",
 * the usage text and exit 64.  Returns
 * the index of the first operand (argc when there is none).
 */
QX_EXPORT int qx_options(int argc, char *argv[], const char *usage, const char *example,
                         const char *const *flags, int *found);

/* Called for each value of a program's own option, in command-line order:
 * pair is its place in flags, text the value. */
typedef void qx_option_value(void *context, int pair, const char *text);

/*
 * As qx_options, with options of the program's own that take a value: a
 * pair whose spellings end with '=' ("-r=", "--regions=") takes one, as the
 * next argument, after '=' (long spellings) or directly ("-r1:5"); value
 * is called with context for each one given, so that an option may come
 * more than once.  found[pair] is set to 1 as for flags.
 */
QX_EXPORT int qx_options_with_values(int argc, char *argv[], const char *usage,
                                     const char *example, const char *const *flags, int *found,
                                     qx_option_value *value, void *context);

/*
 * Tells --progress how many records the program has read so far, for its
 * lines (nothing happens without --progress).  Cheap enough to call for
 * every record: it looks at the clock only after as many records as take
 * some milliseconds.
 */
QX_EXPORT void qx_progress_records(uint64_t records);

/*
 * Ends a program that stops at its first failed write, as qx_stdout_status
 * does, but names that failure's cause: write_errno is errno as the failed
 * write to standard output left it, taken at once (0 when none failed).
 * The C library drops the buffered text when a write fails, so a later
 * flush no longer knows why.  Returns 74 after the message
 * "<progname>: Error writing output: <strerror>\n" when standard output
 * failed, else status.
 */
QX_EXPORT int qx_exit_status(const char *progname, int status, int write_errno);

/*
 * Opens the input name for reading with qx_fopen ("-" is standard input,
 * decompressed by content too).  When a file cannot be opened, writes
 * "<lead>: Cannot open <name>: <strerror>\n" to standard error and returns
 * NULL (status 66 for the caller).  Standard input that cannot even be
 * looked at (a closed descriptor, a directory) comes back as stdin
 * itself, so that the program's first read meets the failure and reports
 * it as a read error.  A name that is the file -o puts in place (see
 * qx_is_output) is not opened: "<program>: <name> is both an input and an
 * output" and exit status 64.  Close the stream with qx_fclose unless it
 * is stdin.
 */
QX_EXPORT FILE *qx_open_input(const char *lead, const char *name);

/*
 * Converts text, a whole number in base 10 (leading blanks and a '+' are
 * allowed, as strtoul allows them), into *value.  Returns 0, or -1 leaving
 * *value alone when text is empty, has a '-' sign or anything after the
 * digits, or exceeds max.
 */
QX_EXPORT int qx_parse_number(const char *text, uint64_t max, uint64_t *value);

/*
 * Writes one error message to standard error:
 *   "<lead>: <file>: line <line>: <cause>\n"
 * lead begins the message: the program's name, or a fixed text that
 * begins the message and names the program; NULL stands for the name
 * given to qx_set_program.  The file part is left out when file is NULL
 * ("-" names standard input), the line part when line is 0, the cause
 * part when cause is NULL.  Written whole in one write, never cut.
 */
QX_EXPORT void qx_error(const char *lead, const char *file, uint64_t line, const char *cause);

/*
 * As qx_error, for a message that begins with the program's name and a
 * fixed text, what:
 *   "<program>: <what>: <file>: line <line>: <cause>\n"
 * with the parts left out as qx_error leaves them out (what too, when
 * NULL).  Written whole in one write, never cut.
 */
QX_EXPORT void qx_program_error(const char *what, const char *file, uint64_t line,
                                const char *cause);

/*
 * The cause of a failed read from stream, in words, for qx_error: the
 * fault of corrupt or truncated compressed data when qx_stream_fault names
 * one, else cause when it is not NULL or empty (such as a norbel record's
 * where.cause), else strerror(err).  Ask before the stream is closed.
 */
QX_EXPORT const char *qx_read_cause(FILE *stream, const char *cause, int err);

/* ---- messages: the one way to standard error --------------------------- */

/*
 * Names the program in every later message: argv0 as the program was
 * started (qx_options calls it).  Until then messages say "quorix".
 */
QX_EXPORT void qx_set_program(const char *argv0);

/* The name qx_set_program was given. */
QX_EXPORT const char *qx_program(void);

/*
 * Writes text formatted as printf does to standard error, whole, in one
 * write, so that messages of processes sharing standard error do not
 * interleave within it; nothing is added and nothing is ever cut.
 */
QX_EXPORT void qx_message(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* "<program>: " and text formatted as printf does, then a newline. */
QX_EXPORT void qx_warn(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/*
 * Writes "<program>: out of memory" and ends the program with status
 * QX_EX_NOMEM.
 */
QX_EXPORT QX_NORETURN void qx_out_of_memory(void);

/* ---- program output: the one writer ------------------------------------ */

/*
 * The program's output: standard output, or the file -o named (see
 * qx_options), set up once for where it goes.  Into a pipe it is written
 * in the sizes that move fastest there, into a file, a device or a
 * compressor in large blocks, to a terminal line by line.  Call before
 * the first write; later calls return the same stream.  Write to it with
 * qx_put, qx_reserve and qx_commit, or with a library's writer followed by
 * qx_wrote; end the program with qx_finish.
 */
QX_EXPORT FILE *qx_output(void);

/*
 * A second output beside the program's own, such as the file of the
 * second mates of paired reads: the file name ("-": standard output),
 * written as the file of -o is (see qx_options): in the format its
 * extension names, at the --compress-level given where that format takes
 * it (else the format's default), by the --threads given, under a hidden
 * name that qx_finish renames into place after a clean run together with
 * the -o file, or removes with it: all of them take their names, or none
 * does.  Call after qx_options, before the first write; at most three
 * such files.  One that cannot be created writes "<program>: Cannot create
 * NAME: <strerror>" and exits with status 73; one that is the same file as
 * another output (by device and inode, links followed; a character device
 * such as /dev/null excepted) writes "<program>: OTHER and NAME are the
 * same file: each output needs its own" and exits with status 64.  Write
 * to it as to qx_output's stream; qx_finish flushes it, counts a failed
 * write to it as one to the output, and closes it.
 */
QX_EXPORT FILE *qx_output_file(const char *name);

/*
 * 1 when the file name, an input ("-": standard input), is the same file
 * (by device and inode, links followed) as one that the -o file or a file
 * of qx_output_file replaces, else 0; a character device is never.  For a
 * program to refuse it before reading, as its usage error.
 */
QX_EXPORT int qx_is_output(const char *name);

/*
 * Writes n bytes of data to out.  A large piece (64 KiB or more) to the
 * program's output goes from data straight to its descriptor, after what
 * the buffer holds, rather than being copied through the buffer.  Returns
 * 0, or -1 once any write to out has failed: the first failure's cause is
 * kept for qx_finish and later writes do nothing.
 */
QX_EXPORT int qx_put(FILE *out, const void *data, size_t n);

/*
 * Room for n bytes of output, to be filled by the caller and handed over
 * with qx_commit(out, m), m <= n, before any other write to out: inside
 * out's own buffer where it can be (the buffer is sent on its way first
 * when too little of it is left), so that a line put together there is
 * copied once.  Bytes reserved and not committed are never written.  A
 * later qx_reserve before the commit replaces the room.  Never NULL (out
 * of memory ends the program); after a failed write the room is scratch
 * memory and qx_commit returns -1.
 */
QX_EXPORT char *qx_reserve(FILE *out, size_t n);
QX_EXPORT int qx_commit(FILE *out, size_t n);

/*
 * Writes text formatted as printf does to out, put together in place as
 * qx_reserve does.  Returns 0, or -1 as qx_put does.
 */
QX_EXPORT int qx_printf(FILE *out, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/*
 * After another library's write to out (such as a norbel record writer)
 * that returned result: a non-zero result, or out's error indicator, marks
 * the output failed and keeps errno as the cause, taken at once (the C
 * library drops the buffered text when a write fails, so a later flush no
 * longer knows why).  Returns 0 while out is sound, -1 once it failed.
 */
QX_EXPORT int qx_wrote(FILE *out, int result);

/* Sends what out holds on its way.  Returns 0, or -1 as qx_put does. */
QX_EXPORT int qx_flush(FILE *out);

/* Non-zero once a write to out has failed: the program stops its work. */
QX_EXPORT int qx_output_failed(FILE *out);

/*
 * Every program ends through this.  Flushes the program's output; when a
 * write to it failed, now or before, writes "<program>: Error writing
 * output: <cause>" and returns EX_IOERR (74); otherwise returns status.
 * Any other stream written through the writer is the caller's to flush
 * and close (with qx_fclose).
 * A file named with -o is closed (a compressed one writes its last blocks
 * now, a failure there counting as a failed write) and renamed into place
 * only when the run ends with 0: after any other status, or a failure, it
 * is removed and the name keeps what it held.  An exit that does not come
 * through here, or SIGINT, SIGTERM, SIGHUP or SIGPIPE, removes it too.
 * Before it returns 0, every gzip member or zstd frame that text was read
 * from, through a stream of qx_fopen open or closed, is decoded on to its
 * end and its checksum checked: a failure writes "<program>: <file>:
 * <cause>" (the cause as qx_stream_fault gives it) and returns EX_DATAERR
 * (65), the -o file removed.  A stream whose read failed was told already.
 */
QX_EXPORT int qx_finish(int status);

#ifdef __cplusplus
}
#endif

#endif /* QUORIX_H */
