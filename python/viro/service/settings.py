"""Settings of the cleaning service: where it listens, its threads, the bounds on what
one query may cost and on its connections, and the grid settings it cleans with."""
import dataclasses
from typing import Optional

from viro.cleaning.settings import GridSettings


@dataclasses.dataclass(frozen=True)
class Settings(GridSettings):
    host: str = "127.0.0.1"
    port: int = 8080
    threads: int = 4
    # Largest constraint cost one query may ask for: grid rows times the constraint's
    # operations (each operation is one pass over the grid's rows).
    max_condition_cost: int = 1_000_000_000
    # Seconds one query may take before it is given up and answered 503.
    time_limit: float = 60.0
    # Seconds a connection may stay idle (or halfway through sending its request)
    # before it is closed, and the most connections open at once.
    channel_timeout: int = 10
    connection_limit: int = 500
    # The access token every request must carry (Authorization: Bearer <token>); None
    # asks for none, which only a service on a loopback address may do.
    token: Optional[str] = dataclasses.field(default=None, repr=False)
    # Answers computed at once, whatever the threads: the computing holds the
    # interpreter lock most of the time, so more at once only pass it around.
    answers_at_once: int = 2
