"""python3 -m as136: the as136-cluster command."""

from as136.cli import run

if __name__ == "__main__":
    run()
