"""Using a trained model: the model file, observations on its grid, scoring, isolation of
a faulty sensor, the summary, the score CSV and the report.
"""
