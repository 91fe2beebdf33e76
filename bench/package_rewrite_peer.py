"""The peer of the package rewrite benchmark: Python's `zipfile` doing what the retitle
does to a package. Every member is read into memory, then written under its new name
(Deflate at zlib's default level, one DOS time, mode 0644) to a temporary file beside
the package, flushed to disk and renamed over it.

Usage: package_rewrite_peer.py PACKAGE NEW_NAME...; prints the seconds the rewrite took
(start-up of the interpreter left out) and the peak resident size in KiB.
"""
import os
import resource
import sys
import time
import zipfile


def main():
    package, names = sys.argv[1], sys.argv[2:]
    start = time.perf_counter()
    with zipfile.ZipFile(package) as z:
        members = [z.read(info) for info in z.infolist() if not info.is_dir()]
    if len(members) != len(names):
        sys.exit(f"{len(members)} members, {len(names)} names")
    temp = os.path.join(os.path.dirname(package), "." + os.path.basename(package) + ".rewrite")
    stamp = time.gmtime()[:6]
    with open(temp, "wb") as out:
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
            for name, data in zip(names, members):
                info = zipfile.ZipInfo(name, date_time=stamp)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                info.create_system = 3
                z.writestr(info, data)
        out.flush()
        os.fsync(out.fileno())
    os.rename(temp, package)
    elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")


if __name__ == "__main__":
    main()
