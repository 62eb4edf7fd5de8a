#!/usr/bin/env bash
echo "[setup] images: not yet"
