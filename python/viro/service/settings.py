"""Settings of the cleaning service: where it listens, its threads, and the grid
settings it cleans with."""
import dataclasses

from viro.cleaning.settings import GridSettings


@dataclasses.dataclass(frozen=True)
class Settings(GridSettings):
    host: str = "127.0.0.1"
    port: int = 8080
    threads: int = 4
