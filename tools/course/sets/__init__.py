"""A set of handouts as kept on disk: its layout, the course record and its times, the course key, the messages, the learners' folder names."""
