"""A second kernel that re-creates a component from its stored form: argv[1] is the record's
JSON. Prints what the component serves, as JSON: its status and spill phase, and what the
cell's function, class and instance give here."""

import json
import sys

from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentModel


def main():
    with open(sys.argv[1]) as f:
        model = CorvelComponentModel.model_validate_json(f.read())
    node = CorvelComponentGraphNode.from_model(model)
    outputs = node.outputs or {}
    served = {"status": node.status.value, "spill": node.spill_phase.value,
              "names": sorted(outputs)}
    if outputs:
        served["f"] = outputs["f"](2)
        served["P"] = outputs["P"]().total()
        served["p"] = outputs["p"].total()
        served["fname"] = outputs["fname"]
    print(json.dumps(served), flush=True)


if __name__ == "__main__":
    main()
