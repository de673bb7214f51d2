"""A fleet's model files: a model already in the folder for the same request content
and seed is kept, and each new one is written atomically as its training finishes, in
the process that leads the fleet."""
import dataclasses

from viro.monitoring import model

from .ledger import document_facts


def already_trained(job):
    """The row of a model already in the folder for the same request content and seed,
    or None."""
    try:
        kept = model.load_model(job.output)
    except (OSError, ValueError):  # none, or not a model file this package reads
        return None
    if kept.request != job.request or kept.seed != job.seed:
        return None
    seconds = kept.trained.get("seconds") if isinstance(kept.trained, dict) else None
    return dataclasses.replace(document_facts(job, kept.document, seconds,
                                              kept.contents.get("validation")),
                               status="skipped", message="already trained: %s" % job.output)


def write(result):
    """Writes the model file of a trained row; the row, failed if it cannot be written."""
    if result.status != "trained":
        return result
    job = result.job
    try:
        model.write(job.output, job.request, result.outcome,
                    validation=result.outcome.validation)
    except OSError as error:
        return dataclasses.replace(result, status="failed",
                                   message="cannot write the model to %s: %s"
                                           % (job.output, error.strerror))
    return result
