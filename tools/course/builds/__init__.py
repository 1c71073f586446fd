"""Making a set: the plan, the run, the builds and links of each learner's pair, the live checks, the zips, placing the set; --merge, tools/verify and tools/reveal."""
