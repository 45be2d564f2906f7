#!/usr/bin/env cwl-runner
cwlVersion: v1.2
class: CommandLineTool
label: gff3-to-bed
doc: GFF3 features as BED lines of ten columns.
baseCommand: gff3-to-bed
inputs:
  annotation:
    type: File[]
    doc: GFF3 files, plain or compressed, read in turn.
    inputBinding:
      position: 1
  output_name:
    type: string
    default: annotation.bed
stdout: $(inputs.output_name)
outputs:
  bed:
    type: stdout
# The programs exit as sysexits.h says: a resource that ran out (69) or a
# failed write (74) may pass on a retry; bad usage, bad data, a missing
# input, an internal failure or an output that cannot be created do not.
successCodes: [0]
temporaryFailCodes: [69, 74]
permanentFailCodes: [64, 65, 66, 70, 73]
