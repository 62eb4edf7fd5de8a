#!/usr/bin/env bash
echo "[setup] engine: not yet"
