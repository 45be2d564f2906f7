#!/usr/bin/env cwl-runner
cwlVersion: v1.2
class: CommandLineTool
label: fasta-lengths
doc: Name and sequence length of each FASTA record, tab-separated.
baseCommand: fasta-lengths
inputs:
  fasta:
    type: File[]
    doc: FASTA files, plain or compressed, read in turn.
    inputBinding:
      position: 1
  output_name:
    type: string
    default: lengths.tsv
stdout: $(inputs.output_name)
outputs:
  lengths:
    type: stdout
# The programs exit as sysexits.h says: a resource that ran out (69) or a
# failed write (74) may pass on a retry; bad usage, bad data, a missing
# input, an internal failure or an output that cannot be created do not.
successCodes: [0]
temporaryFailCodes: [69, 74]
permanentFailCodes: [64, 65, 66, 70, 73]
