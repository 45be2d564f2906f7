#!/usr/bin/env cwl-runner
cwlVersion: v1.2
class: CommandLineTool
label: fastq-dedup
doc: |
  FASTQ records whose sequence occurred before are dropped.  The output is
  written with -o, compressed as its name says (.gz gives BGZF), and only
  when the run succeeds; the report goes to standard error.
baseCommand: fastq-dedup
requirements:
  ResourceRequirement:
    coresMin: 1
arguments:
  - prefix: -@
    valueFrom: $(runtime.cores)
    position: 0
inputs:
  quiet:
    type: boolean
    default: false
    doc: Neither the warning nor the report.
    inputBinding:
      prefix: -q
      position: 0
  output_name:
    type: string
    default: reads.dedup.fq.gz
    inputBinding:
      prefix: -o
      position: 0
  reads:
    type: File[]
    doc: FASTQ files, plain or compressed, read in turn.
    inputBinding:
      position: 1
stderr: fastq-dedup.log
outputs:
  deduplicated:
    type: File
    outputBinding:
      glob: $(inputs.output_name)
  report:
    type: stderr
# The programs exit as sysexits.h says: a resource that ran out (69) or a
# failed write (74) may pass on a retry; bad usage, bad data, a missing
# input, an internal failure or an output that cannot be created do not.
successCodes: [0]
temporaryFailCodes: [69, 74]
permanentFailCodes: [64, 65, 66, 70, 73]
