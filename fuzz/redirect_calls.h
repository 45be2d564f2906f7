// Included by a program target right before the program's source, after
// every system and library header it uses: the program's calls that end it
// or hand it something to hold go through program_harness.h instead.  No
// include guard: it is meant for exactly one place in a file.
#define exit(status) fuzz::program::exit_program(status)
#define qx_stdout_status(progname, status) fuzz::program::stdout_status(progname, status)
#define qx_finish(status) fuzz::program::finish(status)
#define qx_exit_status(progname, status, write_errno)                                    \
    fuzz::program::exit_status(progname, status, write_errno)
#define nb_gff3_init(feature) fuzz::program::gff3_init(feature)
#define nb_gff3_free(feature) fuzz::program::gff3_free(feature)
#define qx_fopen(path, mode) fuzz::program::open_file(path, mode)
#define qx_open_input(lead, name) fuzz::program::open_input(lead, name)
#define qx_stdio_buffers(size) fuzz::program::stdio_buffers(size)
#define qx_fclose(stream) fuzz::program::close_file(stream)
#define fclose(stream) fuzz::program::close_file(stream)
#define nb_genome_open(path, opener) fuzz::program::genome_open(path, opener)
#define nb_genome_open_with(path, opener, fai, gzi)                                      \
    fuzz::program::genome_open_with(path, opener, fai, gzi)
#define nb_genome_close(genome) fuzz::program::genome_close(genome)
#define nb_gff3_family_open(stream, feature) fuzz::program::family_open(stream, feature)
#define nb_gff3_family_close(family) fuzz::program::family_close(family)
#define qx_inhale_strings(stream, list) fuzz::program::inhale_strings(stream, list)
#define qx_free_strings(list) fuzz::program::free_strings(list)
#define strdup(text) fuzz::program::heap_strdup(text)
#define realloc(block, size) fuzz::program::heap_realloc(block, size)
#define free(block) fuzz::program::heap_free(block)
