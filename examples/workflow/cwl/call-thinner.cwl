#!/usr/bin/env cwl-runner
cwlVersion: v1.2
class: CommandLineTool
label: call-thinner
doc: The VCF header and a random share of the calls, about the desired count.
baseCommand: call-thinner
inputs:
  seed:
    type: int?
    doc: The same calls on every run with the same seed (0 to 4294967295).
    inputBinding:
      prefix: --seed
      position: 0
  count:
    type: int
    doc: The number of calls to keep, about.
    inputBinding:
      position: 1
  calls:
    type: File
    doc: VCF, plain or compressed.
    inputBinding:
      position: 2
  output_name:
    type: string
    default: calls.sample.vcf
stdout: $(inputs.output_name)
outputs:
  sample:
    type: stdout
# The programs exit as sysexits.h says: a resource that ran out (69) or a
# failed write (74) may pass on a retry; bad usage, bad data, a missing
# input, an internal failure or an output that cannot be created do not.
successCodes: [0]
temporaryFailCodes: [69, 74]
permanentFailCodes: [64, 65, 66, 70, 73]
