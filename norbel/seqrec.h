// Pieces shared by the FASTA and FASTA-or-FASTQ readers.
#ifndef NORBEL_SEQREC_H
#define NORBEL_SEQREC_H

#include "lineio.h"

namespace nb {

// After a malformed record (or one that did not fit in memory), consumes
// the input up to the next line that begins with a record marker, so that
// reading on makes progress.  Returns status with its errno and cause
// kept, or NB_ERR_IO when the stream fails meanwhile.
int resync(Reader *r, int status, int marker1, int marker2);

// Reads the header line of the next record into desc, passing over blank
// lines.  A line that does not begin with a marker is reported at once as
// malformed and left unread, so that a huge file of something else is
// turned away without being read; the read after that error passes over
// such lines up to the next record.  Returns NB_RECORD, NB_END, or an error
// (input consumed as resync does).
int read_header(Reader *r, nb_text_t *desc, int marker1, int marker2);

} // namespace nb

#endif
