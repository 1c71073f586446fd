"""What counts of the hand-ins (the rule) and tools/grade."""
