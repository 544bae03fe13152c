"""Prints the sandbox's product listing (JSON on stdin) as a short table."""
import json
import sys

listing = json.load(sys.stdin)
print(f"{listing['count']} products")
for product in listing["results"]:
    kiv = product.get("kiv_data") or {}
    links = kiv.get("link") if isinstance(kiv.get("link"), dict) else {}
    print(
        f"  #{product['id']:<3} {product.get('sku') or '':<12} {product.get('name') or '':<30} "
        f"{product.get('price') or '':>8}  kiv: {', '.join(kiv)}"
        + (f" (link: {', '.join(links)})" if links else "")
    )
