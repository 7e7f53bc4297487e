"""A process that holds a component's store lock: a diskcache Lock in the main store of the
directory argv[1], keyed by the component id argv[2]. Once it holds the lock it creates the file
argv[3]; it lets the lock go when its standard input closes."""

import pathlib
import sys

import diskcache


def main():
    directory, key, marker = sys.argv[1:4]
    with diskcache.Cache(directory=directory) as cache:
        lock = diskcache.Lock(cache, key)
        lock.acquire()
        pathlib.Path(marker).touch()
        sys.stdin.read()
        lock.release()


if __name__ == "__main__":
    main()
