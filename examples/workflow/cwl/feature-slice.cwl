#!/usr/bin/env cwl-runner
cwlVersion: v1.2
class: CommandLineTool
label: feature-slice
doc: |
  The sequence of every GFF3 feature of a type whose attributes hold the
  search key, and of its children, cut from the genome.
baseCommand: feature-slice
inputs:
  annotation:
    type: File
    inputBinding:
      position: 1
  genome:
    type: File
    doc: FASTA, plain or compressed; a .fai beside it is used when present.
    inputBinding:
      position: 2
  feature_type:
    type: string
    default: gene
    inputBinding:
      position: 3
  search_key:
    type: string
    doc: An exact substring of the attributes column, such as "Name=jun;".
    inputBinding:
      position: 4
  output_name:
    type: string
    default: features.fa
stdout: $(inputs.output_name)
outputs:
  sequences:
    type: stdout
# The programs exit as sysexits.h says: a resource that ran out (69) or a
# failed write (74) may pass on a retry; bad usage, bad data, a missing
# input, an internal failure or an output that cannot be created do not.
successCodes: [0]
temporaryFailCodes: [69, 74]
permanentFailCodes: [64, 65, 66, 70, 73]
