#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
#
# Checks JSON documents against a JSON Schema (draft 2020-12): the schema's
# file first, then each document's file. Prints what does not hold and ends
# with status 1 when anything does not; status 0 when every document holds.
import json
import sys

import jsonschema


def main(argv):
    with open(argv[1], encoding="utf-8") as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failed = False
    for path in argv[2:]:
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
        for error in sorted(validator.iter_errors(document), key=lambda e: list(e.path)):
            failed = True
            print(f"{path}: {'/'.join(map(str, error.path))}: {error.message}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
