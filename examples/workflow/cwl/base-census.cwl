#!/usr/bin/env cwl-runner
cwlVersion: v1.2
class: CommandLineTool
label: base-census
doc: Length and base-composition statistics of each FASTA or FASTQ input.
baseCommand: base-census
inputs:
  tabular:
    type: boolean
    default: true
    doc: One tab-separated line per input under a header line.
    inputBinding:
      prefix: -T
      position: 0
  fastx:
    type: File[]
    doc: FASTA or FASTQ files, plain or compressed.
    inputBinding:
      position: 1
  output_name:
    type: string
    default: stats.tsv
stdout: $(inputs.output_name)
outputs:
  stats:
    type: stdout
# The programs exit as sysexits.h says: a resource that ran out (69) or a
# failed write (74) may pass on a retry; bad usage, bad data, a missing
# input, an internal failure or an output that cannot be created do not.
successCodes: [0]
temporaryFailCodes: [69, 74]
permanentFailCodes: [64, 65, 66, 70, 73]
