// Benchmark data generator: deterministic synthetic genome, reads, annotation,
// calls, raw sequence and an ID list, all from one fixed seed.
//
//   gen [--scale S] [--out DIR]
//
// Writes DIR/genome.fa, reads.fq, reads_1.fq and reads_2.fq (paired
// mates), annotation.gff3, calls.vcf, raw.txt, ids.txt, asm.fa and
// asm.gff3 (an assembly with unplaced scaffolds) and meta.sh (shell
// assignments describing what was written).
// The same scale always gives the same bytes: the PRNG is our own
// (splitmix64), not a library distribution whose output may change.

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splitmix64-style generator whose whole state is one 64-bit word, so brace-initialising it with a
// seed fixes every value drawn after.
struct Rng {
    uint64_t state;
    uint64_t next()
    {
        // The state advances by a fixed odd constant on every draw; the multiply and shift steps
        // below then mix that counter into the returned value.
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); the bias of the modulo is irrelevant here.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    // Inclusive at both ends: range(100, 2000) yields 100 through 2000, because below gets hi - lo
    // + 1 values.
    uint64_t range(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
    // The top 53 bits of a draw are scaled into [0, 1), so chance(0.30) is true for about 30% of
    // draws and chance(0) never is.
    bool chance(double p) { return (next() >> 11) * (1.0 / 9007199254740992.0) < p; }
};

// Buffered writer: the generator writes about a gigabyte, so keep it cheap.
class Out {
public:
    // Any file that cannot be created ends the program with status 1, so every writer may assume
    // its Out is open.
    explicit Out(const std::string &path) : path_(path)
    {
        f_ = std::fopen(path.c_str(), "w");
        if (!f_) {
            std::fprintf(stderr, "gen: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
            std::exit(1);
        }
        buf_.reserve(1 << 20);
    }
    // The last partial buffer is written here, so output is complete only once each Out goes out
    // of scope; a failed close also exits with status 1.
    ~Out()
    {
        flush();
        if (std::fclose(f_) != 0) {
            std::fprintf(stderr, "gen: cannot write %s\n", path_.c_str());
            std::exit(1);
        }
    }
    // Copying is disabled so that only one object ever flushes and closes a given FILE.
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    // Bytes collect in buf_ and are written once it reaches 1 MiB, so most calls only append to a
    // string.
    void put(const char *s, size_t n)
    {
        buf_.append(s, n);
        if (buf_.size() >= (1 << 20))
            flush();
    }
    void put(const std::string &s) { put(s.data(), s.size()); }
    void put(const char *s) { put(s, std::strlen(s)); }
    void put_char(char c)
    {
        buf_.push_back(c);
        if (buf_.size() >= (1 << 20))
            flush();
    }
    // Formats into a 1024-byte stack buffer; the attribute lets the compiler check each format
    // string against its arguments.
    void format(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[1024];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted; output of 1024 bytes or more is cut to the 1023
        // bytes that fit before the NUL.
        put(tmp, static_cast<size_t>(n) < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp - 1);
    }
    // Sequence text wrapped at a fixed line width.
    void wrapped(const char *s, size_t n, size_t width)
    {
        // Each step writes at most width bytes and a newline: n = 130 at width 60 gives lines of
        // 60, 60 and 10; n = 0 writes nothing.
        for (size_t i = 0; i < n; i += width) {
            put(s + i, n - i < width ? n - i : width);
            put_char('\n');
        }
    }

private:
    // Exits with status 1 on a short write, so callers never see a partial file without an error
    // message.
    void flush()
    {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
            std::fprintf(stderr, "gen: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
            std::exit(1);
        }
        buf_.clear();
    }
    std::FILE *f_;
    std::string path_;
    std::string buf_;
};

// A sequence name with its bases; the bases may be upper case, soft-masked lower case, or N.
struct Chrom {
    std::string name;
    std::string seq;
};

// Random ACGT, 32 bases per PRNG draw.
void random_bases(Rng &rng, char *p, size_t n)
{
    static const char acgt[4] = {'A', 'C', 'G', 'T'};
    size_t i = 0;
    // Each draw supplies 32 two-bit base codes; bits left over after the last base are dropped, so
    // n bases cost ceil(n / 32) draws.
    while (i < n) {
        uint64_t r = rng.next();
        for (int k = 0; k < 32 && i < n; ++k, ++i, r >>= 2)
            p[i] = acgt[r & 3];
    }
}

// Builds eight chromosomes whose lengths follow the shares below, then adds lowercase repeat runs,
// N telomeres and N gaps, in that order.
std::vector<Chrom> make_genome(Rng &rng, double scale)
{
    // Chromosome shares, largest first, like a real karyotype.
    static const double share[8] = {1.55, 1.40, 1.30, 1.20, 1.05, 0.95, 0.85, 0.70};
    // The eight shares add up to 9.0, so dividing each by 9 splits total exactly: at scale 1
    // chromosome 1 gets 200e6 * 1.55 / 9, about 34.4 Mb.
    const double total = 200e6 * scale;
    std::vector<Chrom> genome(8);
    for (int c = 0; c < 8; ++c) {
        Chrom &ch = genome[c];
        ch.name = std::to_string(c + 1);
        // The 20000-base floor keeps tiny scales usable: telomeres, reads of 150 and fragments of
        // up to 500 bases still fit.
        size_t len = static_cast<size_t>(total * share[c] / 9.0);
        if (len < 20000)
            len = 20000;
        ch.seq.resize(len);
        random_bases(rng, ch.seq.data(), len);
        // Soft-masked repeats: about a third of the sequence in lowercase.
        for (size_t pos = rng.below(3000); pos < len;) {
            size_t run = rng.range(100, 2000);
            for (size_t i = pos; i < pos + run && i < len; ++i)
                ch.seq[i] = static_cast<char>(ch.seq[i] | 0x20);
            pos += run + rng.range(500, 3500);
        }
        // Telomeric N runs and an assembly gap every few megabases.
        size_t telo = len > 1000000 ? 10000 : 100;
        // The N bytes are written after masking so that they stay upper case; uniform_place and
        // build_read compare against 'N' exactly.
        std::memset(ch.seq.data(), 'N', telo);
        std::memset(ch.seq.data() + len - telo, 'N', telo);
        // The first gap starts 2 to 6 Mb in, and gaps stop 50 kb before the right telomere, so a
        // chromosome shorter than about 2.06 Mb gets none.
        for (size_t pos = rng.range(2000000, 6000000); pos + 50000 < len - telo;
             pos += rng.range(2000000, 6000000))
            std::memset(ch.seq.data() + pos, 'N', rng.range(500, 20000));
    }
    return genome;
}

// Writes every chromosome as a FASTA record whose sequence lines are wrapped at 60 bases.
void write_genome(const std::vector<Chrom> &genome, const std::string &dir)
{
    Out out(dir + "/genome.fa");
    for (const Chrom &ch : genome) {
        // The header carries the chromosome's name twice and its length in bases.
        out.format(">%s dna:chromosome chromosome:SYN1:%s:1:%zu:1 REF\n", ch.name.c_str(),
                   ch.name.c_str(), ch.seq.size());
        out.wrapped(ch.seq.data(), ch.seq.size(), 60);
    }
}

// A read is remembered by what made it, so a replicate can be rebuilt exactly.
struct ReadOrigin {
    uint32_t chrom;
    uint32_t strand;
    uint64_t pos;
    // Seeds a private generator for this read's sequencing errors, so that rebuilding the same
    // origin reproduces the same errors.
    uint64_t error_seed;
};

// Copies len bases starting at o.pos and upper-cases them; on strand 1 they are read from the end
// backwards and complemented, giving the reverse complement.
void build_read(const std::vector<Chrom> &genome, const ReadOrigin &o, char *seq, size_t len)
{
    const std::string &s = genome[o.chrom].seq;
    for (size_t i = 0; i < len; ++i) {
        // Clearing bit 0x20 upper-cases soft-masked bases; N is already upper case and passes
        // through the complement switch unchanged.
        char b = static_cast<char>(s[o.pos + (o.strand ? len - 1 - i : i)] & ~0x20);
        if (o.strand) {
            switch (b) {
            case 'A': b = 'T'; break;
            case 'C': b = 'G'; break;
            case 'G': b = 'C'; break;
            case 'T': b = 'A'; break;
            default: break;
            }
        }
        seq[i] = b;
    }
    // Sequencing errors, about one in two hundred bases.
    Rng err{o.error_seed};
    static const char acgt[4] = {'A', 'C', 'G', 'T'};
    // Each base has a 1 in 200 chance of being replaced by a random base, and a quarter of those
    // replacements draw the base that was already there.
    for (size_t i = 0; i < len; ++i)
        if (err.below(200) == 0)
            seq[i] = acgt[err.below(4)];
}

// The sum of all chromosome lengths; the genome-wide draws in uniform_place are taken over this
// total.
uint64_t genome_length(const std::vector<Chrom> &genome)
{
    uint64_t total = 0;
    for (const Chrom &ch : genome)
        total += ch.seq.size();
    return total;
}

// How many records at scale, full_size at scale 1, at least 10.
uint64_t records_at(double full_size, double scale)
{
    // Rounded to the nearest whole number, then raised to at least 10: records_at(1e6, 0.001)
    // gives 1000, and records_at(1e6, 1e-6) gives 10.
    const uint64_t n = static_cast<uint64_t>(std::llround(full_size * scale));
    return n > 10 ? n : 10;
}

// A place drawn uniformly over the genome, for a stretch of span() bases
// (drawn after the place) that lies within one chromosome and does not
// both begin and end with N.  The chromosome into *c, the place into *g;
// returns the span.
uint64_t uniform_place(Rng &rng, const std::vector<Chrom> &genome, uint64_t genome_len,
                       const std::function<uint64_t()> &span, uint32_t *c, uint64_t *g)
{
    // Each rejected try draws a new place and a new span, so the number of draws taken depends
    // only on the seed and the genome.
    for (;;) {
        uint64_t at = rng.below(genome_len);
        uint32_t k = 0;
        // Maps the genome-wide offset to a chromosome: with lengths 100 and 50, at = 120 passes
        // the first and becomes offset 20 of the second.
        while (at >= genome[k].seq.size()) {
            at -= genome[k].seq.size();
            ++k;
        }
        // The span is drawn only after the place, as the contract above requires, so a lambda that
        // uses rng consumes its draws in a fixed order.
        const uint64_t n = span();
        if (at + n > genome[k].seq.size())
            continue;
        // Only a stretch whose first and last bases are both N is rejected; a stretch with N at
        // just one end is accepted.
        if (genome[k].seq[at] == 'N' && genome[k].seq[at + n - 1] == 'N')
            continue;
        *c = k;
        *g = at;
        return n;
    }
}

// A read's bases from o, then its qualities drawn from rng, into seq and
// qual; the lines after its header written to out.
void put_read(Out &out, Rng &rng, const std::vector<Chrom> &genome, const ReadOrigin &o,
              char *seq, char *qual, size_t len)
{
    // The bases come from the origin alone, while the qualities come from the caller's rng, so a
    // replicate read repeats its bases but gets fresh qualities.
    build_read(genome, o, seq, len);
    for (size_t k = 0; k < len; ++k)
        qual[k] = static_cast<char>('#' + rng.below(40));
    out.put(seq, len);
    out.put("\n+\n", 3);
    out.put(qual, len);
    out.put_char('\n');
}

// Writes single-end reads of 150 bases and returns how many were written; distinct receives the
// number of origins that were newly drawn.
uint64_t write_reads(Rng &rng, const std::vector<Chrom> &genome, const std::string &dir,
                     double scale, uint64_t &distinct)
{
    const size_t len = 150;
    const uint64_t n = records_at(1e6, scale);
    const uint64_t genome_len = genome_length(genome);
    std::vector<ReadOrigin> origins;
    origins.reserve(n);
    Out out(dir + "/reads.fq");
    char seq[len + 1];
    char qual[len + 1];
    seq[len] = qual[len] = '\0';
    for (uint64_t i = 0; i < n; ++i) {
        ReadOrigin o;
        // After the first read, about 30% of reads reuse a stored origin, which makes them exact
        // sequence replicates of an earlier read.
        if (!origins.empty() && rng.chance(0.30)) {
            o = origins[rng.below(origins.size())];
        } else {
            // Uniform over the genome, avoiding reads that are all N.
            uint32_t c;
            uint64_t g;
            uniform_place(rng, genome, genome_len, [&] { return uint64_t{len}; }, &c, &g);
            // Only newly drawn origins are stored, so a replicate is always a copy of a first read
            // and never a copy of a copy.
            o = ReadOrigin{c, static_cast<uint32_t>(rng.below(2)), g, rng.next()};
            origins.push_back(o);
        }
        // The last three header fields come from i: the tile moves on every 4,000,000 reads, x is
        // i modulo 32768, and y is 1000 + i / 32768.
        out.format("@A00587:112:HK2WNDSXY:2:%04u:%05u:%05u 1:N:0:GATCAGAT+AGCTTCGA\n",
                   static_cast<unsigned>(1101 + (i / 4000000) % 1000),
                   static_cast<unsigned>(i % 32768), static_cast<unsigned>(1000 + i / 32768));
        put_read(out, rng, genome, o, seq, qual, len);
    }
    // Equals n minus the number of replicate reads.
    distinct = origins.size();
    return n;
}

// Paired reads: half as many pairs as there are single reads, the two
// mates of a pair 150 bases each from the ends of a fragment of 300 to 500
// bases, the second mate on the other strand.  30% of the pairs repeat an
// earlier pair whole; another 5% repeat only its first mate, with a second
// mate of their own (a fragment a few bases shorter), so that they are no
// replicates as pairs.
uint64_t write_pairs(Rng &rng, const std::vector<Chrom> &genome, const std::string &dir,
                     double scale, uint64_t &distinct)
{
    // firsts and seconds are filled in step, so index k names the same original pair in both.
    const size_t len = 150;
    const uint64_t n = records_at(5e5, scale);
    const uint64_t genome_len = genome_length(genome);
    std::vector<ReadOrigin> firsts, seconds;
    Out out1(dir + "/reads_1.fq"), out2(dir + "/reads_2.fq");
    char seq[len + 1];
    char qual[len + 1];
    seq[len] = qual[len] = '\0';
    distinct = 0;
    for (uint64_t i = 0; i < n; ++i) {
        ReadOrigin o[2];
        // About 35% of pairs go to this branch; within it, a 0.05 / 0.35 chance gives 5% of all
        // pairs a new second mate, leaving 30% as whole replicates.
        if (!firsts.empty() && rng.chance(0.35)) {
            const uint64_t k = rng.below(firsts.size());
            o[0] = firsts[k];
            o[1] = seconds[k];
            if (rng.chance(0.05 / 0.35)) {
                // Moving the reverse mate's start left by 1 to 20 bases shortens the fragment.
                // This pair is not stored, so later replicates always copy an original pair.
                o[1].pos -= rng.range(1, 20);  // a fragment a little shorter
                ++distinct;
            }
        } else {
            uint32_t c;
            uint64_t g;
            const uint64_t fragment = uniform_place(
                rng, genome, genome_len, [&] { return rng.range(300, 500); }, &c, &g);
            o[0] = ReadOrigin{c, 0, g, rng.next()};
            // The reverse mate covers the fragment's last 150 bases: with g = 1000 and a fragment
            // of 400, it starts at 1250 and ends at 1399.
            o[1] = ReadOrigin{c, 1, g + fragment - len, rng.next()};
            firsts.push_back(o[0]);
            seconds.push_back(o[1]);
            // distinct counts new pairs plus pairs with a changed second mate, so it equals pairs
            // minus whole replicates.
            ++distinct;
        }
        // Both mates get the same header apart from the mate number, and each goes to its own
        // file, so line k of one file pairs with line k of the other.
        for (int m = 0; m < 2; ++m) {
            Out &out = m == 0 ? out1 : out2;
            out.format("@A00587:113:HK2WNDSXY:3:%04u:%05u:%05u %d:N:0:GATCAGAT+AGCTTCGA\n",
                       static_cast<unsigned>(1101 + (i / 4000000) % 1000),
                       static_cast<unsigned>(i % 32768), static_cast<unsigned>(1000 + i / 32768),
                       m + 1);
            put_read(out, rng, genome, o[m], seq, qual, len);
        }
    }
    return n;
}

// A name made of a stem, a number from 1 to 40 and, half the time, a trailing a, b or c; different
// genes may therefore draw the same name.
std::string gene_name(Rng &rng)
{
    static const char *const stems[] = {"abc", "adam", "actb", "bmp", "cdh", "col", "dlx", "egr",
                                        "fgf", "fox", "gata", "hox", "irx", "jun", "klf", "lhx",
                                        "myo", "nkx", "otx", "pax", "rbp", "sox", "tbx", "wnt",
                                        "zic", "slc", "kcn", "atp", "rpl", "nup"};
    std::string name = stems[rng.below(sizeof stems / sizeof stems[0])];
    name += std::to_string(rng.range(1, 40));
    if (rng.chance(0.5))
        name += static_cast<char>('a' + rng.below(3));
    return name;
}

// Counts gathered while writing the annotation, for meta.sh and for write_ids.
struct Annotation {
    std::vector<uint64_t> gene_numbers; // every gene ID written, as its number
    uint64_t genes = 0;                 // features of type gene (all protein coding)
    // Counts the feature lines and "###" lines written; the header lines are not included.
    uint64_t lines = 0;
};

// One transcript: exons chosen inside [start, end], coding part trimmed off both ends.
void write_transcript(Out &out, Rng &rng, const Chrom &ch, char strand, uint64_t start,
                      uint64_t end, const std::string &gene_id, uint64_t tx, uint64_t &exon_no,
                      uint64_t protein, const std::string &name, int rank, bool coding,
                      Annotation &ann)
{
    // Exons and CDS lines share the transcript's number tx; exon_no is passed by reference so that
    // exon IDs stay unique across every transcript.
    const char *ttype = coding ? "mRNA" : "lnc_RNA";
    out.format("%s\tensembl\t%s\t%llu\t%llu\t.\t%c\t.\tID=transcript:ENSDART%011llu;Parent=%s;"
               "Name=%s-%d;biotype=%s;tag=basic;transcript_id=ENSDART%011llu;version=1\n",
               ch.name.c_str(), ttype, static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end), strand, static_cast<unsigned long long>(tx),
               gene_id.c_str(), name.c_str(), 200 + rank, coding ? "protein_coding" : "lncRNA",
               static_cast<unsigned long long>(tx));
    ++ann.lines;
    const uint64_t span = end - start + 1;
    const int exons = static_cast<int>(rng.range(coding ? 3 : 2, coding ? 8 : 4));
    // The span is split into equal slots, one per exon: span 3000 with 3 exons gives slots of
    // 1000, and the last exon also takes the remainder up to end.
    const uint64_t slot = span / static_cast<uint64_t>(exons);
    int64_t cds_done = 0;
    for (int e = 0; e < exons; ++e) {
        // Inner exon edges move inward by up to a quarter of a slot, so neighbouring exons never
        // touch or overlap.
        uint64_t s = start + slot * static_cast<uint64_t>(e);
        uint64_t t = e == exons - 1 ? end : s + slot - 1;
        // Exons fill the middle of their slot; the first and last reach the transcript ends.
        if (e > 0)
            s += rng.below(slot / 4);
        if (e < exons - 1)
            t -= rng.below(slot / 4);
        ++exon_no;
        out.format("%s\tensembl\texon\t%llu\t%llu\t.\t%c\t.\tParent=transcript:ENSDART%011llu;"
                   "Name=ENSDARE%011llu;constitutive=1;exon_id=ENSDARE%011llu;rank=%d;version=1\n",
                   ch.name.c_str(), static_cast<unsigned long long>(s),
                   static_cast<unsigned long long>(t), strand, static_cast<unsigned long long>(tx),
                   static_cast<unsigned long long>(exon_no), static_cast<unsigned long long>(exon_no),
                   e + 1);
        ++ann.lines;
        if (!coding)
            continue;
        // The CDS drops the first third of the first exon and the last third of the last exon,
        // leaving untranslated ends; the exons between are coding in full.
        uint64_t cs = e == 0 ? s + (t - s) / 3 : s;
        uint64_t ct = e == exons - 1 ? t - (t - s) / 3 : t;
        // Phase is the number of bases needed to complete the codon left open by the earlier CDS
        // parts: after 200 coding bases, (3 - 200 % 3) % 3 = 1.
        int phase = static_cast<int>((3 - cds_done % 3) % 3);
        cds_done += static_cast<int64_t>(ct - cs + 1);
        out.format("%s\tensembl\tCDS\t%llu\t%llu\t.\t%c\t%d\tID=CDS:ENSDARP%011llu;"
                   "Parent=transcript:ENSDART%011llu;protein_id=ENSDARP%011llu\n",
                   ch.name.c_str(), static_cast<unsigned long long>(cs),
                   static_cast<unsigned long long>(ct), strand, phase,
                   static_cast<unsigned long long>(protein), static_cast<unsigned long long>(tx),
                   static_cast<unsigned long long>(protein));
        ++ann.lines;
    }
}

// Walks each chromosome from left to right, placing genes with gaps between them, and writes each
// gene with two transcripts and a "###" separator.
Annotation write_annotation(Rng &rng, const std::vector<Chrom> &genome, const std::string &dir)
{
    Annotation ann;
    Out out(dir + "/annotation.gff3");
    out.put("##gff-version 3\n");
    for (const Chrom &ch : genome)
        out.format("##sequence-region   %s 1 %zu\n", ch.name.c_str(), ch.seq.size());
    out.put("#!genome-build SYN1\n#!genome-version SYN1\n#!genebuild-last-updated 2021-03\n");
    // Numbering starts at 1000; write_ids falls back to the same value when there are no genes.
    uint64_t gene_no = 1000, tx_no = 1000, exon_no = 1000, protein_no = 1000;
    for (const Chrom &ch : genome) {
        const uint64_t len = ch.seq.size();
        // The first gene starts 10 to 15 kb in, past the N telomere, and the loop stops before a
        // gene whose end plus 10 kb would pass the chromosome's end.
        uint64_t pos = 10000 + rng.below(5000);
        for (;;) {
            uint64_t glen = rng.range(2000, 20000);
            if (pos + glen + 10000 > len)
                break;
            const uint64_t start = pos, end = pos + glen - 1;
            const char strand = rng.below(2) ? '+' : '-';
            // Gene numbers rise by 1 to 20 each time, so they are sparse and strictly increasing;
            // write_ids uses the last one as the largest number in use.
            gene_no += rng.range(1, 20);
            ann.gene_numbers.push_back(gene_no);
            char id[64];
            std::snprintf(id, sizeof id, "gene:ENSDARG%011llu",
                          static_cast<unsigned long long>(gene_no));
            const std::string name = gene_name(rng);
            // One locus in ten is a long non-coding gene, so a gene search does not
            // match every line that calls itself a gene somewhere.
            const bool coding = !rng.chance(0.10);
            out.format("%s\tensembl\t%s\t%llu\t%llu\t.\t%c\t.\tID=%s;Name=%s;biotype=%s;"
                       "description=synthetic %s locus;gene_id=ENSDARG%011llu;"
                       "logic_name=ensembl;version=1\n",
                       ch.name.c_str(), coding ? "gene" : "ncRNA_gene",
                       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                       strand, id, name.c_str(), coding ? "protein_coding" : "lncRNA",
                       coding ? "protein coding" : "non-coding",
                       static_cast<unsigned long long>(gene_no));
            ++ann.lines;
            if (coding)
                ++ann.genes;
            // Two transcripts: the full locus and a shorter isoform inside it.
            ++protein_no;
            write_transcript(out, rng, ch, strand, start, end, id, ++tx_no, exon_no, protein_no,
                             name, 1, coding, ann);
            // The shorter isoform trims up to a fifth of the gene's length from each end, and so
            // always lies inside the full locus.
            const uint64_t s2 = start + rng.below(glen / 5), e2 = end - rng.below(glen / 5);
            ++protein_no;
            write_transcript(out, rng, ch, strand, s2, e2, id, ++tx_no, exon_no, protein_no, name,
                             2, coding, ann);
            out.put("###\n");
            ++ann.lines;
            // The next gene starts 2 to 18 kb after this one ends, so genes on one chromosome
            // never overlap.
            pos = end + 1 + rng.range(2000, 18000);
        }
    }
    return ann;
}

// An assembly as many are published: chromosomes first, then many small
// unplaced scaffolds, with genes on the chromosomes and on every other
// scaffold, and an annotation in the genome's order without "###" lines.
struct Assembly {
    // lines includes the "##gff-version" header line, unlike Annotation::lines.
    uint64_t bases = 0, sequences = 0, genes = 0, lines = 0;
    // Each scaffold gene overwrites it, so at the end it holds the ID of the gene on the
    // highest-numbered even scaffold.
    std::string query; // ID of the last scaffold gene, for the single-gene query
};

// Writes 25 chromosomes, then scaffolds, to asm.fa and asm.gff3 in a single pass, placing genes as
// each sequence is written; the gene numbers start at 500000.
Assembly write_assembly(Rng &rng, const std::string &dir, double scale)
{
    Assembly a;
    Annotation ann;
    Out fasta(dir + "/asm.fa");
    Out gff3(dir + "/asm.gff3");
    gff3.put("##gff-version 3\n");
    const int chromosomes = 25;
    // About 1000 scaffolds at scale 1, with a floor of 10 so that at least one scaffold gene
    // always exists for query.
    uint64_t scaffolds = static_cast<uint64_t>(std::llround(1000 * scale));
    if (scaffolds < 10)
        scaffolds = 10;
    uint64_t gene_no = 500000, tx_no = 500000, exon_no = 500000, protein_no = 500000;
    std::string seq;
    for (uint64_t k = 0; k < chromosomes + scaffolds; ++k) {
        Chrom ch;
        const bool chromosome = k < chromosomes;
        size_t len = 20000;
        if (chromosome) {
            ch.name = std::to_string(k + 1);
            // The length factor falls linearly from 1.3 for chromosome 1 to 0.7 for chromosome 25:
            // at scale 1 that is about 5.30 Mb down to 2.86 Mb.
            len = static_cast<size_t>(4.08e6 * scale * (1.3 - 0.6 * static_cast<double>(k) / 24));
            if (len < 40000)
                len = 40000;
        } else {
            ch.name = "scaffold_" + std::to_string(k - chromosomes + 1);
        }
        seq.resize(len);
        random_bases(rng, seq.data(), len);
        // Every sequence starts and ends with 100 N; scaffolds are 20000 bases, and chromosomes
        // are at least 40000.
        std::memset(seq.data(), 'N', 100);
        std::memset(seq.data() + len - 100, 'N', 100);
        fasta.format(">%s dna:%s %s:SYN2:%s:1:%zu:1 REF\n", ch.name.c_str(),
                     chromosome ? "chromosome" : "scaffold", chromosome ? "chromosome" : "scaffold",
                     ch.name.c_str(), len);
        fasta.wrapped(seq.data(), len, 60);
        a.bases += len;
        ++a.sequences;
        // One gene every 20 kb or so on a chromosome; one on every other scaffold.
        uint64_t pos = 2000 + rng.below(3000);
        // A chromosome loops until a gene no longer fits; an even-numbered scaffold (k -
        // chromosomes even) gets one try, and it always fits, since 4999 + 10000 + 1000 is at most
        // 20000.
        for (int n = 0; chromosome || (n < 1 && (k - chromosomes) % 2 == 0); ++n) {
            const uint64_t glen = rng.range(2000, 10000);
            if (pos + glen + 1000 > len)
                break;
            const uint64_t start = pos, end = pos + glen - 1;
            const char strand = rng.below(2) ? '+' : '-';
            gene_no += rng.range(1, 20);
            char id[64];
            std::snprintf(id, sizeof id, "gene:ENSDARG%011llu",
                          static_cast<unsigned long long>(gene_no));
            const std::string name = gene_name(rng);
            gff3.format("%s\tensembl\tgene\t%llu\t%llu\t.\t%c\t.\tID=%s;Name=%s;"
                        "biotype=protein_coding;gene_id=ENSDARG%011llu;version=1\n",
                        ch.name.c_str(), static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(end), strand, id, name.c_str(),
                        static_cast<unsigned long long>(gene_no));
            ++ann.lines;
            ++a.genes;
            // Only scaffold genes set query, so it always names a gene outside the chromosomes.
            if (!chromosome)
                a.query = id;
            ++protein_no;
            write_transcript(gff3, rng, ch, strand, start, end, id, ++tx_no, exon_no, protein_no,
                             name, 1, true, ann);
            // Half of the genes get a second, shorter isoform, unlike the main annotation, where
            // every gene has two.
            if (rng.chance(0.5)) {
                const uint64_t s2 = start + rng.below(glen / 5), e2 = end - rng.below(glen / 5);
                ++protein_no;
                write_transcript(gff3, rng, ch, strand, s2, e2, id, ++tx_no, exon_no, protein_no,
                                 name, 2, true, ann);
            }
            pos = end + 1 + rng.range(10000, 18000);
        }
    }
    // The local ann is used only to count lines; the 1 added is the "##gff-version" line.
    a.lines = ann.lines + 1;
    return a;
}

// Writes gene IDs to look up: about half name genes of the annotation and half name numbers above
// every gene number in use.
void write_ids(Rng &rng, const Annotation &ann, const std::string &dir, double scale)
{
    uint64_t n = static_cast<uint64_t>(std::llround(10000 * scale));
    if (n < 10)
        n = 10;
    // gene_numbers rises strictly, so back() is the largest; last + 1 + below(1000000) can
    // therefore never match a gene.
    const uint64_t last = ann.gene_numbers.empty() ? 1000 : ann.gene_numbers.back();
    Out out(dir + "/ids.txt");
    for (uint64_t i = 0; i < n; ++i) {
        // Half are genes of the annotation, half numbers it never used.
        uint64_t number = rng.chance(0.5) && !ann.gene_numbers.empty()
                              ? ann.gene_numbers[rng.below(ann.gene_numbers.size())]
                              : last + 1 + rng.below(1000000);
        const char *prefix = "ENSDARG";
        // A quarter of the IDs are lower case and a quarter mixed case, for lookups that must
        // ignore letter case.
        switch (rng.below(4)) {
        case 0: prefix = "ensdarg"; break;
        case 1: prefix = "EnsDarG"; break;
        default: break;
        }
        out.format("%s%011llu\n", prefix, static_cast<unsigned long long>(number));
    }
}

// The position of one chosen call, reported in meta.sh for a position query.
struct Site {
    std::string chrom;
    uint64_t pos = 0;
};

// Writes n calls spread over the chromosomes in proportion to their lengths, with reference bases
// taken from the genome, and returns how many were written.
uint64_t write_calls(Rng &rng, const std::vector<Chrom> &genome, const std::string &dir,
                     double scale, Site &site)
{
    // About 2 million calls at scale 1, with a floor of 100 so that there is always a middle call
    // for site.
    uint64_t n = static_cast<uint64_t>(std::llround(2e6 * scale));
    if (n < 100)
        n = 100;
    const uint64_t genome_len = genome_length(genome);
    Out out(dir + "/calls.vcf");
    out.put("##fileformat=VCFv4.2\n");
    out.put("##FILTER=<ID=PASS,Description=\"All filters passed\">\n");
    out.put("##FILTER=<ID=LowQual,Description=\"Low quality\">\n");
    out.put("##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and "
            "alt alleles in the order listed\">\n");
    out.put("##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth\">\n");
    out.put("##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype Quality\">\n");
    out.put("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n");
    out.put("##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Normalized, Phred-scaled "
            "likelihoods for genotypes\">\n");
    out.put("##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count in genotypes\">\n");
    out.put("##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele Frequency\">\n");
    out.put("##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Total number of alleles\">\n");
    out.put("##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth\">\n");
    out.put("##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS Mapping Quality\">\n");
    out.put("##INFO=<ID=QD,Number=1,Type=Float,Description=\"Variant Confidence/Quality by "
            "Depth\">\n");
    for (const Chrom &ch : genome)
        out.format("##contig=<ID=%s,length=%zu>\n", ch.name.c_str(), ch.seq.size());
    out.put("##reference=file:genome.fa\n");
    out.put("##source=SyntheticCaller\n");
    out.put("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1\n");
    static const char acgt[4] = {'A', 'C', 'G', 'T'};
    uint64_t written = 0, rs = 100000;
    for (size_t c = 0; c < genome.size(); ++c) {
        const Chrom &ch = genome[c];
        const uint64_t len = ch.seq.size();
        // Each chromosome but the last gets its share rounded down, and the last gets whatever
        // remains, so the total is exactly n.
        uint64_t calls = c + 1 == genome.size()
                             ? n - written
                             : static_cast<uint64_t>(static_cast<double>(n) *
                                                     static_cast<double>(len) /
                                                     static_cast<double>(genome_len));
        // The mean spacing gives calls + 1 equal gaps along the chromosome; it is at least 1 so
        // that the step range below is never empty.
        const uint64_t mean_gap = len / (calls + 1) ? len / (calls + 1) : 1;
        uint64_t pos = 0;
        for (uint64_t k = 0; k < calls; ++k) {
            // Steps of 1 to 2 * mean_gap - 1 average mean_gap and always move forward, so
            // positions start at 1 or more and rise within each chromosome.
            pos += 1 + rng.below(2 * mean_gap - 1 ? 2 * mean_gap - 1 : 1);
            // Clamping keeps pos and pos + 1 inside the sequence for a deletion's second base;
            // several late calls may share this last position.
            if (pos + 2 > len)
                pos = len - 2;
            // pos is 1-based, as VCF counts, so the reference base is seq[pos - 1]; an N there is
            // replaced by a random base.
            char ref[3] = {static_cast<char>(ch.seq[pos - 1] & ~0x20), '\0', '\0'};
            if (ref[0] == 'N')
                ref[0] = acgt[rng.below(4)];
            char alt[3] = {acgt[rng.below(4)], '\0', '\0'};
            while (alt[0] == ref[0])
                alt[0] = acgt[rng.below(4)];
            const uint64_t kind = rng.below(20);
            // One call in 20 is a two-base deletion (REF two bases, ALT the first), and one in 20
            // an insertion (ALT the REF base plus one).
            if (kind == 0) { // deletion
                ref[1] = static_cast<char>(ch.seq[pos] & ~0x20);
                if (ref[1] == 'N')
                    ref[1] = 'A';
                alt[0] = ref[0];
            } else if (kind == 1) { // insertion
                alt[0] = ref[0];
                alt[1] = acgt[rng.below(4)];
            }
            char id[32] = ".";
            if (rng.chance(0.2))
                std::snprintf(id, sizeof id, "rs%llu", static_cast<unsigned long long>(rs++));
            const unsigned dp = static_cast<unsigned>(rng.range(8, 80));
            const bool hom = rng.chance(0.35);
            // AD is 0,dp for a homozygous call and dp - dp/2, dp/2 for a heterozygous one: dp = 9
            // gives 5,4.
            const unsigned alt_reads = hom ? dp : dp / 2;
            const unsigned qual = static_cast<unsigned>(rng.range(20, 3000));
            const unsigned gq = static_cast<unsigned>(rng.range(5, 99));
            // QUAL gets two random decimal digits, QD is qual / dp in whole units, and FILTER is
            // LowQual for QUAL below 50.
            out.format("%s\t%llu\t%s\t%s\t%s\t%u.%02u\t%s\tAC=%d;AF=%s;AN=2;DP=%u;MQ=60.00;"
                       "QD=%u.%02u\tGT:AD:DP:GQ:PL\t%s:%u,%u:%u:%u:%u,%u,%u\n",
                       ch.name.c_str(), static_cast<unsigned long long>(pos), id, ref, alt, qual,
                       static_cast<unsigned>(rng.below(100)), qual < 50 ? "LowQual" : "PASS",
                       hom ? 2 : 1, hom ? "1.00" : "0.500", dp, qual / dp,
                       static_cast<unsigned>(rng.below(100)), hom ? "1/1" : "0/1", dp - alt_reads,
                       alt_reads, dp, gq, hom ? qual : qual / 2, hom ? qual / 3 : 0,
                       hom ? 0 : qual / 2);
            ++written;
            // The site asked for in the site-filter case: a call near the middle.
            if (written == n / 2) {
                // The call numbered n / 2: with n = 100 it is the 50th call written; n is at least
                // 100, so site is always set.
                site.chrom = ch.name;
                site.pos = pos;
            }
        }
    }
    return written;
}

// Writes n random upper-case bases as plain text in lines of 70, and returns n.
uint64_t write_raw(Rng &rng, const std::string &dir, double scale)
{
    uint64_t n = static_cast<uint64_t>(std::llround(200e6 * scale));
    if (n < 1000)
        n = 1000;
    Out out(dir + "/raw.txt");
    const size_t width = 70;
    // The chunk holds exactly 10000 lines of 70 bases, so each chunk ends on a line break and
    // every line but the last is full.
    std::string chunk(width * 10000, 'A');
    for (uint64_t done = 0; done < n;) {
        size_t take = n - done < chunk.size() ? static_cast<size_t>(n - done) : chunk.size();
        random_bases(rng, chunk.data(), take);
        out.wrapped(chunk.data(), take, width);
        done += take;
    }
    return n;
}

// Exits with status 2, separate from the status 1 used for write errors.
[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: gen [--scale S] [--out DIR]\n");
    std::exit(2);
}

} // namespace

// Parses the options, runs every writer, each with its own seed, and finishes with meta.sh, which
// sums up what was written.
int main(int argc, char **argv)
{
    double scale = 1.0;
    std::string dir = ".";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scale") && i + 1 < argc) {
            char *end;
            scale = std::strtod(argv[++i], &end);
            // Trailing text after the number, zero, negative or NaN values, and any scale above
            // 100 are all rejected.
            if (*end || !(scale > 0) || scale > 100)
                usage();
        } else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
            dir = argv[++i];
        } else {
            usage();
        }
    }

    // Each file has its own stream, so changing one file leaves the others as they were.
    Rng genome_rng{0x62696f66696c7431ULL};
    // The genome is made once and shared by the reads, pairs, annotation and calls writers, which
    // read it but never change it.
    const std::vector<Chrom> genome = make_genome(genome_rng, scale);
    write_genome(genome, dir);

    Rng reads_rng{0x72656164735f3031ULL};
    uint64_t distinct = 0;
    const uint64_t reads = write_reads(reads_rng, genome, dir, scale, distinct);

    Rng pairs_rng{0x7061697265645f31ULL};
    uint64_t distinct_pairs = 0;
    const uint64_t pairs = write_pairs(pairs_rng, genome, dir, scale, distinct_pairs);

    Rng ann_rng{0x616e6e6f745f3031ULL};
    const Annotation ann = write_annotation(ann_rng, genome, dir);

    Rng ids_rng{0x6964735f6c697374ULL};
    write_ids(ids_rng, ann, dir, scale);

    Rng calls_rng{0x63616c6c735f3031ULL};
    Site site;
    const uint64_t calls = write_calls(calls_rng, genome, dir, scale, site);

    Rng raw_rng{0x7261775f73657131ULL};
    const uint64_t raw = write_raw(raw_rng, dir, scale);

    Rng asm_rng{0x617373656d626c79ULL};
    const Assembly assembly = write_assembly(asm_rng, dir, scale);

    const uint64_t genome_len = genome_length(genome);
    // meta.sh is flushed and closed by Out's destructor when main returns, so it is complete only
    // after every other file is.
    Out meta(dir + "/meta.sh");
    meta.format("GEN_SCALE=%g\n", scale);
    meta.format("GENOME_BASES=%llu\n", static_cast<unsigned long long>(genome_len));
    meta.format("CHROMOSOMES=%zu\n", genome.size());
    meta.format("READS=%llu\n", static_cast<unsigned long long>(reads));
    meta.format("DISTINCT_READS=%llu\n", static_cast<unsigned long long>(distinct));
    meta.format("PAIRS=%llu\n", static_cast<unsigned long long>(pairs));
    meta.format("DISTINCT_PAIRS=%llu\n", static_cast<unsigned long long>(distinct_pairs));
    meta.format("GENES=%llu\n", static_cast<unsigned long long>(ann.genes));
    meta.format("GFF3_LINES=%llu\n", static_cast<unsigned long long>(ann.lines));
    meta.format("CALLS=%llu\n", static_cast<unsigned long long>(calls));
    meta.format("SITE_CHROM=%s\n", site.chrom.c_str());
    meta.format("SITE_POS=%llu\n", static_cast<unsigned long long>(site.pos));
    meta.format("RAW_BASES=%llu\n", static_cast<unsigned long long>(raw));
    meta.format("ASM_BASES=%llu\n", static_cast<unsigned long long>(assembly.bases));
    meta.format("ASM_SEQUENCES=%llu\n", static_cast<unsigned long long>(assembly.sequences));
    meta.format("ASM_GENES=%llu\n", static_cast<unsigned long long>(assembly.genes));
    meta.format("ASM_GFF3_LINES=%llu\n", static_cast<unsigned long long>(assembly.lines));
    meta.format("ASM_QUERY=%s\n", assembly.query.c_str());
    return 0;
}
